// Restarting one llama instance in place: the node-host program holds an
// instance loaded as the client loads it (engine root, models folder, cached
// architecture) on the fake llama-server, and restarts it on command while the
// simulator sends tasks.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, readdirSync, readFileSync, readlinkSync, symlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { inOwnNetwork } from './lib/processes.mjs'
import { buildDir } from './lib/client.mjs'
import { writeKnobs } from './lib/fake-engine-files.mjs'
import { NodeHost, nodeHost } from './lib/node-host.mjs'
import { simControl } from '../../tools/demo/road.mjs'
import { loggedInHome, removeHome } from './lib/platform-login.mjs'

const fakeLlama = join(buildDir, 'tools/fake-engines/llama-server')
const skip = existsSync(nodeHost) && existsSync(fakeLlama) ? false : `not built: ${nodeHost} or ${fakeLlama}`
const MODEL = 'sim-chat-q4'

// The pids of the fake llama-servers listening on `port` (by their command line).
function enginePids(port) {
  const pids = []
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== fakeLlama || !inOwnNetwork(pid)) continue
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')
      if (argv[argv.indexOf('--port') + 1] === String(port)) pids.push(Number(pid))
    } catch {}
  }
  return pids
}

describe('instance restart', { skip }, () => {
  let sim
  before(async () => { sim = await startSimulator({ port: 0, prebuildPackages: false }) })
  after(async () => { await sim?.close() })

  const wsIn = (type) => sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === type).map((e) => e.frame)

  async function withRestartable({ np = 4, knobs = {} } = {}, body) {
    await simControl(sim, '/reset', {})
    const home = await loggedInHome(sim)
    const models = join(home, 'models')
    mkdirSync(models)
    writeFileSync(join(models, `${MODEL}.gguf`), 'GGUF')
    const root = join(home, 'engines')
    mkdirSync(join(root, 'llama'), { recursive: true })
    symlinkSync(fakeLlama, join(root, 'llama', 'llama-server'))
    const control = join(home, 'fake-llama.json')
    const setKnobs = (values) => writeKnobs(control, values)
    setKnobs({ token_delay_ms: 2, ...knobs })
    const requestLog = join(home, 'fake-requests.jsonl')
    const host = new NodeHost(home, sim, {
      args: ['--llama-root', MODEL, root, join(models, `${MODEL}.gguf`), String(np), '20', '20'],
      env: { FAKE_LLAMA_CONTROL: control, FAKE_LLAMA_REQUEST_LOG: requestLog, VELMORASTIC_TIME_SCALE: '0.1' },
    })
    try {
      const line = await host.waitFor(() => host.lines.find((l) => l.startsWith('llama ')), 'the engine start', 20000)
      const port = Number(line.split(' ')[2])
      await host.waitFor(() => wsIn('heartbeat').length, 'the first heartbeat')
      const chats = () =>
        existsSync(requestLog)
          ? readFileSync(requestLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((r) => r.path === '/v1/chat/completions')
          : []
      await body({ host, port, setKnobs, chats })
    } finally {
      await host.stop()
      removeHome(home)
    }
  }

  const answers = (host) => host.lines.filter((l) => l.startsWith('answer '))
  async function command(host, text) {
    const before = answers(host).length
    host.send(text)
    await host.waitFor(() => answers(host).length > before, `the answer to ${text}`, 30000)
    return answers(host)[before]
  }

  test('a hard restart and a mode restart each give a new engine process on the same port', async () => {
    await withRestartable({}, async ({ host, port }) => {
      const [first] = enginePids(port)
      assert.ok(first, 'the engine runs')

      const loadedBefore = wsIn('model_status').filter((m) => m.status === 'loaded').length
      assert.equal(await command(host, `hard_restart ${MODEL}`), 'answer null')
      const [second] = enginePids(port)
      assert.ok(second && second !== first, `a new engine: ${first} -> ${second}`)
      assert.deepEqual(enginePids(port), [second], 'the old engine is gone')
      await host.waitFor(() => wsIn('model_status').filter((m) => m.status === 'loaded').length > loadedBefore, 'loaded again')
      assert.ok(host.logs(`熔断硬重启完成: model=${MODEL} -np `).length === 1)

      assert.equal(await command(host, `restart ${MODEL} full`), 'answer null')
      const [third] = enginePids(port)
      assert.ok(third && third !== second, `a new engine: ${second} -> ${third}`)
      assert.ok(host.logs(`实例重启完成: model=${MODEL} -np `).length === 1)

      // Tasks run on the relaunched engine.
      const { inferenceIds } = await simControl(sim, '/tasks', { model: MODEL, count: 2 })
      await host.waitFor(() => inferenceIds.every((id) => wsIn('task_result').some((r) => r.inferenceId === id)), 'the results')
      assert.ok(wsIn('task_result').every((r) => r.success === true))
    })
  })

  test('without a cached architecture the hard restart fails with its text and leaves the engine stopped', async () => {
    await withRestartable({}, async ({ host, port }) => {
      host.send(`forget_arch ${MODEL}`)
      assert.equal(await command(host, `restart ${MODEL} idle`), 'answer none')
      assert.equal(await command(host, `hard_restart ${MODEL}`), `answer error 无法构造重启上下文（架构缓存缺失）: model=${MODEL}`)
      assert.deepEqual(enginePids(port), [])
    })
  })

  test('32 chat tasks across a hard restart: one result each, all served, none sent to the stopped engine', async () => {
    await withRestartable({ knobs: { token_delay_ms: 15 } }, async ({ host, port, chats }) => {
      const [old] = enginePids(port)
      const { inferenceIds } = await simControl(sim, '/tasks', { model: MODEL, count: 32 })
      await host.waitFor(() => chats().length >= 2, 'the first tasks on the engine')
      assert.equal(await command(host, `hard_restart ${MODEL}`), 'answer null')
      const [fresh] = enginePids(port)
      assert.ok(fresh && fresh !== old)

      await host.waitFor(() => wsIn('task_result').length >= 32, 'all results', 60000)
      const summary = await simControl(sim, '/tasks')
      assert.equal(summary.sent, 32)
      for (const t of summary.tasks) {
        assert.equal(t.results, 1, `${t.inferenceId}: one result`)
        assert.equal(t.success, true, `${t.inferenceId}: ${t.errorMessage}`)
      }
      assert.deepEqual(new Set(summary.tasks.map((t) => t.inferenceId)), new Set(inferenceIds))
      // Every task reached an engine exactly once: some the old one before its
      // stop, the rest the new one.
      const served = chats()
      assert.equal(served.length, 32)
      assert.deepEqual([...new Set(served.map((r) => r.pid))].sort(), [old, fresh].sort())
    })
  })
})
