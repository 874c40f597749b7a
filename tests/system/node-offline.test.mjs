// Taking the node down against the simulator: stop_node (drain, unload,
// deregister), unload_model of one and of the last model, a port held by a
// foreign program, and retry_register. The node side is node-host with fake
// llama-server engines; the commands without a node run in the real client
// through the bridge.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { simControl } from '../../tools/demo/road.mjs'
import { inOwnNetwork } from './lib/processes.mjs'
import { buildDir } from './lib/client.mjs'
import { nodeHost, withLoggedInHost } from './lib/node-host.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'

const fakeLlama = join(buildDir, 'tools/fake-engines/llama-server')
const missing = [nodeHost, fakeLlama].find((p) => !existsSync(p))
const skip = missing ? `not built: ${missing}` : false
const MODEL = 'sim-chat-q4'

const wsIn = (sim, type) => sim.record().filter((e) => e.kind === 'ws-in' && (!type || (e.frame && e.frame.type === type)))

// Pids of fake llama-servers listening on that port (from their command lines).
function fakeEnginePids(port) {
  const pids = []
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue
    let argv
    try { argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0') } catch { continue }
    const at = argv.indexOf('--port')
    if (argv[0] === fakeLlama && at > 0 && argv[at + 1] === String(port) && inOwnNetwork(entry)) pids.push(Number(entry))
  }
  return pids
}

async function eventually(check, what, ms = 5000) {
  const deadline = Date.now() + ms
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 20))
  }
}

function freePort() {
  return new Promise((resolve) => {
    const server = http.createServer()
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)))
}

describe('taking the node down', { skip }, () => {
  let sim
  before(async () => { sim = await startSimulator({ port: 0, prebuildPackages: false }) })
  after(async () => { await sim?.close() })

  // A registered node-host; `engines` models get a fake llama-server each,
  // `standIns` [model, port] pairs an instance without a process.
  async function withNode({ engines = [], standIns = [], env = {} }, body) {
    await simControl(sim, '/reset', {})
    const ports = {}
    const prepare = async (home) => {
      const modelFile = join(home, 'model.gguf')
      writeFileSync(modelFile, 'GGUF')
      const args = []
      for (const model of engines) {
        ports[model] = await freePort()
        args.push('--engine', model, String(ports[model]), fakeLlama, modelFile)
      }
      for (const [model, port] of standIns) args.push('--llama', model, String(port), '2', '40', '20')
      return { args }
    }
    await withLoggedInHost(sim, { env, prepare }, async (host) => {
      await host.waitFor(() => host.lines.includes('ready'), 'node-host start', 20000)
      await host.waitFor(() => wsIn(sim, 'heartbeat').length, 'the node registered')
      await body(host, ports)
    })
  }
  const answer = (host, n = 1) => host.waitFor(() => {
    const answers = host.lines.filter((l) => l.startsWith('answer '))
    return answers.length >= n && answers[n - 1]
  }, `answer #${n}`, 20000)
  const connections = () => simControl(sim, '/ws/connections')

  test('stop_node drains, unloads the engine, deregisters last and closes the connection', async () => {
    await withNode({ engines: [MODEL] }, async (host, ports) => {
      assert.equal(fakeEnginePids(ports[MODEL]).length, 1)
      const before = wsIn(sim).length
      host.send('stop_node')
      assert.equal(await answer(host), 'answer null')
      await host.waitFor(async () => (await connections()).length === 0, 'the connection closed')

      // From the draining heartbeat on (a periodic one may follow during the drain).
      const all = wsIn(sim).map((e) => e.frame)
      const start = all.findIndex((f) => f.type === 'heartbeat' && f.draining)
      assert.ok(start >= before, 'a draining heartbeat after the stop')
      const frames = all.slice(start)
      const rest = frames.filter((f) => f.type !== 'heartbeat')
      assert.deepEqual(rest.map((f) => f.type), ['model_status', 'deregister'])
      assert.deepEqual(rest[0], { model: MODEL, nodeId: 7001, status: 'unloaded', type: 'model_status' })
      assert.deepEqual(Object.keys(rest[1]), ['nodeId', 'reason', 'type'])
      assert.deepEqual(rest[1], { nodeId: 7001, reason: '客户端正常退出', type: 'deregister' })
      assert.equal(frames.at(-1).type, 'deregister')

      assert.deepEqual(fakeEnginePids(ports[MODEL]), [])
      assert.deepEqual(host.events('node-id-changed').at(-1), { node_id: null })
      assert.deepEqual(host.events('llama-status-changed').at(-1), { status: 'stopped' })
      assert.equal(host.logs(`停止共享: models=["${MODEL}"]`).length, 1)
      assert.deepEqual(sim.violations(), [])
    })
  })

  test('stop_node with a task stuck in flight waits the drain limit, then stops the engine anyway', async () => {
    // Inference limit 5 s at scale 0.1: (5 + 25) s drain + 1 s pause = 3.1 s.
    await simControl(sim, '/reset', {})
    await simControl(sim, '/settings', { remoteConfig: { inference: { totalSec: 5 } } })
    const port = await freePort()
    const prepare = (home) => {
      const modelFile = join(home, 'model.gguf')
      writeFileSync(modelFile, 'GGUF')
      return { args: ['--engine', MODEL, String(port), fakeLlama, modelFile] }
    }
    await withLoggedInHost(sim, { env: { VELMORASTIC_TIME_SCALE: '0.1' }, prepare }, async (host) => {
      await host.waitFor(() => wsIn(sim, 'heartbeat').length, 'the node registered', 20000)
      host.send(`tasks ${MODEL} 1`) // a task that never ends
      const started = Date.now()
      host.send('stop_node')
      assert.equal(await answer(host), 'answer null')
      const took = Date.now() - started
      assert.ok(took >= 3100 && took < 6000, `stop took ${took} ms`)
      const draining = wsIn(sim, 'heartbeat').find((e) => e.frame.draining)
      const unloaded = wsIn(sim, 'model_status').find((e) => e.frame.status === 'unloaded')
      assert.ok(unloaded.t - draining.t >= 3000, `unloaded ${unloaded.t - draining.t} ms after draining`)
      assert.deepEqual(fakeEnginePids(port), [])
      assert.equal(wsIn(sim).at(-1).frame.type, 'deregister')
    })
  })

  test('a foreign program on an engine port ends the stop with its text and the node stays online', async () => {
    const foreign = http.createServer((req, res) => res.end(req.url === '/health' ? '{}' : ''))
    const port = await listen(foreign)
    try {
      await withNode({ standIns: [[MODEL, port]] }, async (host) => {
        host.send('stop_node')
        const text = await answer(host)
        assert.ok(text.startsWith(`answer error 引擎停止失败: 端口 ${port} 被非Velmorastic进程占用（PID ${process.pid}，`), text)
        assert.ok(text.endsWith('），请手动处理'), text)
        assert.equal(wsIn(sim, 'deregister').length, 0)
        assert.equal((await connections()).length, 1)
        assert.equal(host.events('node-id-changed').filter((e) => e.node_id === null).length, 0)
        // Still registered and announcing that it drains.
        const beats = wsIn(sim, 'heartbeat').length
        host.send('heartbeat')
        await host.waitFor(() => wsIn(sim, 'heartbeat').length > beats, 'another heartbeat')
        assert.equal(wsIn(sim, 'heartbeat').at(-1).frame.draining, true)
      })
    } finally {
      foreign.close()
    }
  })

  test('unload_model: unknown model, one of two, then the last one', async () => {
    const standIn = http.createServer((req, res) => res.end('{}'))
    const standInPort = await listen(standIn)
    try {
      await withNode({ engines: [MODEL], standIns: [['sim-other', standInPort]] }, async (host, ports) => {
        host.send('unload_model no-such-model')
        assert.equal(await answer(host, 1), 'answer error 模型未加载')
        assert.equal(wsIn(sim, 'model_status').filter((e) => e.frame.status === 'unloaded').length, 0)

        host.send('unload_model sim-other')
        assert.equal(await answer(host, 2), 'answer null')
        assert.equal(host.logs('卸载模型: sim-other engine=llama_cpp').length, 1)
        assert.equal(host.logs('注册表已空，执行节点级下线').length, 0)
        assert.equal(wsIn(sim, 'deregister').length, 0)
        assert.equal((await connections()).length, 1)
        assert.deepEqual(host.events('model-status-changed').at(-1), { model: 'sim-other', status: 'unloaded' })
        assert.equal(fakeEnginePids(ports[MODEL]).length, 1)

        host.send(`unload_model ${MODEL}`)
        assert.equal(await answer(host, 3), 'answer null')
        await host.waitFor(async () => (await connections()).length === 0, 'the connection closed')
        assert.equal(host.logs('注册表已空，执行节点级下线').length, 1)
        assert.deepEqual(fakeEnginePids(ports[MODEL]), [])
        const unloads = wsIn(sim, 'model_status').filter((e) => e.frame.status === 'unloaded').map((e) => e.frame.model)
        assert.deepEqual(unloads, ['sim-other', MODEL])
        assert.equal(wsIn(sim).at(-1).frame.type, 'deregister')
        assert.deepEqual(host.events('llama-status-changed').at(-1), { status: 'stopped' })
      })
    } finally {
      standIn.close()
    }
  })

  test('retry_register over a live connection sends register again', async () => {
    await withNode({ engines: [MODEL] }, async (host) => {
      assert.equal(wsIn(sim, 'register').length, 1)
      host.send('retry_register')
      assert.equal(await answer(host), 'answer null')
      await host.waitFor(() => wsIn(sim, 'register').length === 2, 'the second register')
      host.send('offline')
      await host.waitFor(() => host.statuses().at(-1) === 'disconnected', 'offline')
      host.send('retry_register')
      assert.equal(await answer(host, 2), 'answer error 连接已断开，平台会自动重连并重新注册，请稍候')
      assert.equal(wsIn(sim, 'register').length, 2)
    })
  })

  test('in the client without a node: stop_node answers null without a heartbeat, retry_register refuses', async () => {
    await simControl(sim, '/reset', {})
    const { client: c } = await startSimAndClient({ sim, login: 'auth-file' })
    try {
      const nodeId = c.waitForEvent('node-id-changed')
      const llama = c.waitForEvent('llama-status-changed', { predicate: (p) => p.status === 'stopped' })
      const stopped = await c.invoke('stop_node')
      assert.equal(stopped.ok, true)
      assert.equal(stopped.value, null)
      assert.deepEqual(await nodeId, { node_id: null })
      assert.deepEqual(await llama, { status: 'stopped' })
      assert.equal(wsIn(sim).length, 0)
      await eventually(() => existsSync(c.paths.log) && readFileSync(c.paths.log, 'utf8').includes('停止共享: models=[]'),
        'the stop in the log')

      const retry = await c.invoke('retry_register')
      assert.equal(retry.ok, false)
      assert.deepEqual(retry.value, { message: '连接已断开，平台会自动重连并重新注册，请稍候' })
    } finally {
      await c.stop()
    }
  })
})
