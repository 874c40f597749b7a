// Where a run of the node ends, through the real client against the
// simulator and the fake llama-server: a quit while tasks stream, an unload
// with tasks still waiting at the gate, results finished while the socket is
// down, and a logout while sharing.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient } from './lib/client.mjs'
import { llamaStats, setLlamaKnobs } from './lib/fake-engine-files.mjs'
import { GPU_24G, gpuStub } from './lib/gpu-stub.mjs'
import { processesUnder, waitExit } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { pngGradient } from '../../tools/platform-sim/lib/samples.mjs'
import { CHAT_MODEL, call, downloadModel, joinNode, prepareNode, sendTasks, simControl, smsLogin, until } from '../../tools/demo/road.mjs'

const SANITIZED = process.env.VELMORASTIC_SANITIZED === '1'
const SLACK_MS = SANITIZED ? 8000 : 3000
const UI_LINE_MS = SANITIZED ? 60000 : 20000
// The exit waits at most this long for the node to go offline.
const QUIT_BOUND_MS = 10000
// A llama model with a projector: it takes perception tasks.
const VISION_MODEL = 'sim-vision-q4'
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

const frames = (sim, from = 0) => sim.record().slice(from).filter((e) => e.kind === 'ws-in' && e.frame).map((e) => e.frame)
const resultsOf = (sim, id) => frames(sim).filter((f) => f.type === 'task_result' && f.inferenceId === id)
const streamed = (sim, id) => frames(sim).some((f) => f.type === 'token_stream' && f.inferenceId === id)
const readLog = (client) => (existsSync(client.paths.log) ? readFileSync(client.paths.log, 'utf8') : '')

function waitInEngine(client, port, count) {
  return until(() => {
    const stats = llamaStats(client.paths, port)
    return { done: stats?.in_flight === count, value: stats }
  }, { timeoutMs: 20000, intervalMs: 10, what: `${count} tasks in the engine` })
}

const chatRow = (status) => status.loaded_engines.find((r) => r.model === CHAT_MODEL)

// A GPU of 24 GB on the client's PATH, so the gate holds more than one task.
function withGpu(root) {
  const stub = gpuStub(root)
  stub.setGpu(GPU_24G)
  return `${stub.bin}:${process.env.PATH}`
}

describe('quitting while the node shares', () => {
  let sim
  let home
  let prepared
  let vision
  let client

  // Each quit ends a client: the next one starts on the same home, where the
  // login, the engine and the model are already in place.
  let gpuRoot
  // Scaled, so the gate grows to two within a few heartbeats; the exit's
  // own drain is not scaled.
  const env = () => ({ VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sim.ws, VELMORASTIC_TIME_SCALE: '0.1', PATH: withGpu(gpuRoot) })
  async function startOnHome() {
    await client?.stop()
    client = await startClient({ home, env: env(), uiLineTimeoutMs: UI_LINE_MS })
    return client
  }

  before(async () => {
    sim = await startSimulator({ port: 0 })
    await simControl(sim, '/settings', { remoteConfig: { inference: { totalSec: 100 } } })
    home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-'))
    gpuRoot = mkdtempSync(join(tmpdir(), 'velmorastic-gpu-'))
    const first = await startOnHome()
    prepared = await prepareNode(first)
    vision = (await downloadModel(first, VISION_MODEL)).row
    await first.stop()
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
    for (const dir of [home, gpuRoot]) if (dir) rmSync(dir, { recursive: true, force: true })
  })

  // A joined node with two chat tasks in the engine; answers their ids.
  async function twoStreaming(knobs) {
    const c = await startOnHome()
    await call(c, 'list_model_catalog')  // a load takes the model's record from this run's catalog
    const status = await joinNode(c, sim, prepared.row)
    const port = chatRow(status).port
    await until(async () => {
      const row = chatRow(await call(c, 'get_node_status'))
      return { done: row.effectiveConcurrency >= 2, value: row }
    }, { timeoutMs: 30000, what: 'a gate of two' })
    setLlamaKnobs(c.paths, knobs)
    const { inferenceIds } = await sendTasks(sim, { count: 2 })
    await waitInEngine(c, port, 2)
    await until(() => ({ done: inferenceIds.every((id) => streamed(sim, id)), value: null }),
      { timeoutMs: 10000, intervalMs: 20, what: 'both tasks streaming' })
    c.bridge.close()
    return inferenceIds
  }

  const quits = [
    { name: 'tasks that end within the bound finish and report', knobs: { tokens: 30, token_delay_ms: 50 }, success: true },
    { name: 'tasks longer than the bound fail with one result each', knobs: { tokens: 60, token_delay_ms: 500 }, success: false },
  ]
  for (const quit of quits) {
    test(`SIGTERM with two streaming tasks: ${quit.name}, deregister goes last, the exit stays within the bound`, async (t) => {
      if (!prepared) return t.skip('the steps before the load failed')
      const ids = await twoStreaming(quit.knobs)
      const mark = sim.record().length
      const started = Date.now()
      client.proc.kill('SIGTERM')
      assert.ok(await waitExit(client.proc, QUIT_BOUND_MS + SLACK_MS), 'the client exited within the bound')
      t.diagnostic(`exited ${Date.now() - started} ms after SIGTERM`)
      for (const id of ids) {
        const results = resultsOf(sim, id)
        assert.equal(results.length, 1, `one result for ${id}`)
        assert.equal(results[0].success, quit.success, JSON.stringify(results[0]))
      }
      const said = frames(sim, mark)
      assert.equal(said.at(-1)?.type, 'deregister', `the last frames: ${JSON.stringify(said.slice(-4).map((f) => f.type))}`)
      assert.equal(said.filter((f) => f.type === 'deregister').length, 1)
      assert.deepEqual(processesUnder(home), [], 'no engine is left')
    })
  }

  // A joined node with one perception task whose input media answers only
  // after 30 s; answers the task's id once the task has been running 1 s.
  async function stalledPerception() {
    const c = await startOnHome()
    await call(c, 'list_model_catalog')
    await joinNode(c, sim, vision)
    const key = `in/stalled-${Date.now()}.png`
    await simControl(sim, '/media', { key, contentBase64: pngGradient().toString('base64'), contentType: 'image/png' })
    await simControl(sim, '/script', { endpoint: `/media/${key}`, replies: [{ delayMs: 30000 }] })
    const { inferenceIds: [id] } = await simControl(sim, '/tasks', {
      count: 1, model: VISION_MODEL, mode: 'perception', fields: { inputMediaUrl: `${sim.origin}/media/${key}` },
    })
    await until(async () => {
      const status = await call(c, 'get_node_status')
      return { done: status.active_tasks === 1, value: status.active_tasks }
    }, { timeoutMs: 10000, intervalMs: 20, what: 'the task running' })
    await sleep(1000)
    c.bridge.close()
    return id
  }

  test('SIGTERM while a task\'s media stalls: the fetch is cancelled, one failed result goes before the deregister', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    const id = await stalledPerception()
    const mark = sim.record().length
    const started = Date.now()
    client.proc.kill('SIGTERM')
    const exited = await waitExit(client.proc, QUIT_BOUND_MS + SLACK_MS)
    t.diagnostic(`exited ${Date.now() - started} ms after SIGTERM`)
    assert.ok(exited, 'the client exited within the bound')
    const results = resultsOf(sim, id)
    assert.equal(results.length, 1, `one result for ${id}`)
    assert.equal(results[0].success, false, JSON.stringify(results[0]))
    const said = frames(sim, mark)
    const resultAt = said.findIndex((f) => f.type === 'task_result' && f.inferenceId === id)
    const deregisterAt = said.findIndex((f) => f.type === 'deregister')
    assert.ok(deregisterAt >= 0 && resultAt >= 0 && resultAt < deregisterAt, JSON.stringify(said.map((f) => f.type)))
    assert.equal(said.at(-1)?.type, 'deregister')
    assert.deepEqual(processesUnder(home), [], 'no engine is left')
  })

  // The first SIGTERM waits for the node; the second ends the client within `limitMs`.
  async function quitTwice(t, limitMs) {
    client.proc.kill('SIGTERM')
    assert.equal(await waitExit(client.proc, 1000), false, 'the first SIGTERM waits for the node')
    const started = Date.now()
    client.proc.kill('SIGTERM')
    assert.ok(await waitExit(client.proc, limitMs), 'the second SIGTERM ends it')
    t.diagnostic(`exited ${Date.now() - started} ms after the second SIGTERM`)
  }

  test('a second SIGTERM while a task\'s media stalls ends the client at once', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    await stalledPerception()
    await quitTwice(t, 1000 + SLACK_MS / 2)
    assert.deepEqual(processesUnder(home), [], 'no engine is left')
  })

  test('a second SIGTERM during the wait ends the client at once', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    await twoStreaming({ tokens: 60, token_delay_ms: 500 })
    await quitTwice(t, 1500 + SLACK_MS / 2)
  })
})

describe('tasks and results at the edges of a connection and a login', () => {
  const SCALE = 0.05
  // Scaled: a chat request may take (100 + 10) s, a drain (100 + 25) s.
  const INFERENCE_LIMIT_SEC = 100
  // A held result is dropped after 3 minutes (scaled).
  const HELD_LIFETIME_MS = 3 * 60 * 1000 * SCALE
  let sim
  let client
  let prepared
  let gpuRoot

  before(async () => {
    gpuRoot = mkdtempSync(join(tmpdir(), 'velmorastic-gpu-'))
    ;({ sim, client } = await startSimAndClient({
      settings: { remoteConfig: { inference: { totalSec: INFERENCE_LIMIT_SEC } } },
      timeScale: SCALE,
      env: { PATH: withGpu(gpuRoot) },
      uiLineTimeoutMs: UI_LINE_MS,
    }))
    prepared = await prepareNode(client)
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
    if (gpuRoot) rmSync(gpuRoot, { recursive: true, force: true })
  })

  async function joined() {
    const status = await call(client, 'get_node_status')
    if (status.node_id !== null && chatRow(status)) return status
    if (status.loaded_engines.length) await call(client, 'stop_node')
    return joinNode(client, sim, prepared.row)
  }

  // Refuses the next `count` reconnects, then closes the node socket.
  async function dropSocket(count) {
    const replies = Array.from({ length: count }, () => ({ status: 503 }))
    await simControl(sim, '/script', { endpoint: '/ws/node', replies })
    await simControl(sim, '/ws/close', { code: 1001, reason: 'going away' })
  }

  test('unload_model releases a task waiting at the full gate with its failure at once', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    const status = await joined()
    const { port, effectiveConcurrency: full } = chatRow(status)
    setLlamaKnobs(client.paths, { tokens: 40, token_delay_ms: 75 })
    const { inferenceIds } = await sendTasks(sim, { count: full + 1 })
    await waitInEngine(client, port, full)
    const waiting = inferenceIds.at(-1)
    assert.equal(streamed(sim, waiting), false, 'the last task waits at the gate')

    const unloaded = call(client, 'unload_model', { modelName: CHAT_MODEL })
    let answered = false
    unloaded.then(() => { answered = true }, () => { answered = true })
    const [result] = await until(() => ({ done: resultsOf(sim, waiting).length > 0, value: resultsOf(sim, waiting) }),
      { timeoutMs: 10000, intervalMs: 10, what: 'the result of the waiting task' })
    assert.equal(answered, false, 'released before the running tasks are drained')
    assert.equal(result.success, false)
    assert.equal(result.errorMessage, `模型 ${CHAT_MODEL} 未加载或已卸载`)
    assert.equal(await unloaded, null)
    assert.equal(llamaStats(client.paths, port).chat_requests >= full, true)
    assert.equal(resultsOf(sim, waiting).length, 1)
  })

  test('four tasks streaming when the socket closes: each result reaches the platform once, after the reconnect', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    const status = await joined()
    setLlamaKnobs(client.paths, { tokens: 24, token_delay_ms: 50 })
    const { inferenceIds } = await sendTasks(sim, { count: 4 })
    // Those past the gate stream; a fourth beyond its size runs once one ends.
    const running = inferenceIds.slice(0, Math.min(4, chatRow(status).effectiveConcurrency))
    await until(() => ({ done: running.every((id) => streamed(sim, id)), value: null }),
      { timeoutMs: 10000, intervalMs: 10, what: 'the tasks streaming' })
    const registers = frames(sim).filter((f) => f.type === 'register').length
    // Away for about 3.75 s (reconnect waits of 0.25, 0.5, 1 and 2 s): every task ends meanwhile.
    await dropSocket(3)

    await until(() => ({ done: inferenceIds.every((id) => resultsOf(sim, id).length > 0), value: inferenceIds.map((id) => resultsOf(sim, id).length) }),
      { timeoutMs: 20000, intervalMs: 50, what: 'the four results' })
    await sleep(500)  // a second copy would come right behind the first
    const after = frames(sim)
    const registerAt = after.findIndex((f, i) => f.type === 'register' && after.slice(0, i).filter((g) => g.type === 'register').length === registers)
    assert.ok(registerAt >= 0, 'the node registered again')
    for (const id of inferenceIds) {
      assert.equal(resultsOf(sim, id).length, 1, `one result for ${id}`)
      assert.ok(after.findIndex((f) => f.type === 'task_result' && f.inferenceId === id) > registerAt, `${id} went out after the register`)
    }
    const { problems } = await simControl(sim, '/check')
    assert.deepEqual(problems.filter((p) => inferenceIds.some((id) => p.includes(id))), [])
    assert.equal((await call(client, 'get_node_status')).node_id, status.node_id)
  })

  test('a result that waited longer than the bound is dropped with the warning', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    await joined()
    setLlamaKnobs(client.paths, { tokens: 8, token_delay_ms: 50 })
    const { inferenceIds: [id] } = await sendTasks(sim, { count: 1 })
    await until(() => ({ done: streamed(sim, id), value: null }), { timeoutMs: 10000, intervalMs: 10, what: 'the task streaming' })
    // Away for about 12.75 s (reconnect waits of 0.25, 0.5, 1, 2, 3, 3 and 3 s), past the 9 s bound.
    const registers = frames(sim).filter((f) => f.type === 'register').length
    await dropSocket(6)
    await until(() => ({ done: frames(sim).filter((f) => f.type === 'register').length > registers, value: null }),
      { timeoutMs: HELD_LIFETIME_MS + 20000, intervalMs: 100, what: 'the register after the reconnect' })
    await until(() => ({ done: readLog(client).includes(`TASK_RESULT dropped with the connection (not sent): inference_id=${id}`), value: null }),
      { timeoutMs: 5000, intervalMs: 50, what: 'the warning' })
    assert.deepEqual(resultsOf(sim, id), [])
  })

  test('logout while sharing deregisters before the credentials go; the next account finds the node offline', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    const status = await joined()
    const { port } = chatRow(status)
    const mark = sim.record().length
    assert.equal(await call(client, 'logout'), null)
    const said = frames(sim, mark)
    assert.equal(said.at(-1)?.type, 'deregister', `said after the logout: ${JSON.stringify(said.map((f) => f.type))}`)
    assert.equal(await call(client, 'is_logged_in'), false)

    const requests = llamaStats(client.paths, port)?.chat_requests ?? 0
    await sendTasks(sim, { count: 1 }).catch(() => {})
    await sleep(500)
    assert.equal(llamaStats(client.paths, port)?.chat_requests ?? 0, requests, 'no engine request after the logout')
    assert.deepEqual(processesUnder(client.paths.home), [], 'the engine stopped with the node')

    await smsLogin(client, '13900139001')
    const second = await call(client, 'get_node_status')
    assert.equal(second.node_id, null)
    assert.equal(second.ws_status, 'disconnected')
    assert.deepEqual(second.loaded_engines, [])

    // Offline, a logout only clears the credentials.
    const offlineMark = sim.record().length
    assert.equal(await call(client, 'logout'), null)
    assert.equal(await call(client, 'is_logged_in'), false)
    assert.deepEqual(frames(sim, offlineMark), [])
  })
})

describe('quitting during an engine package download', () => {
  let sim
  let home

  before(async () => {
    sim = await startSimulator({ port: 0 })
    home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-'))
  })
  after(async () => {
    await sim?.close()
    if (home) rmSync(home, { recursive: true, force: true })
  })

  const startOnHome = (login) => startSimAndClient({ sim, home, login, uiLineTimeoutMs: UI_LINE_MS })
  const engineRow = async (c) => (await call(c, 'get_engine_statuses')).find((r) => r.engineType === 'llama_cpp')

  test('SIGTERM 1 s into a slow package download ends the client within 5 s; the next start installs the engine', async (t) => {
    const { client } = await startOnHome('auth-file')
    let ended = false
    try {
      const policy = (await simControl(sim, '/packages')).find((p) => p.engineType === 'llama_cpp').policy
      const name = policy.packages[0].fileName
      await simControl(sim, '/files', { name, throttleBps: 50000 })
      const install = client.invoke('download_engine', { engineType: 'llama_cpp' })
      install.catch(() => {})
      await until(() => ({ done: sim.record().some((e) => e.kind === 'http' && e.path === `/pkg/${name}`), value: null }),
        { timeoutMs: 20000, intervalMs: 20, what: 'the package requested' })
      await sleep(1000)
      const started = Date.now()
      client.proc.kill('SIGTERM')
      ended = await waitExit(client.proc, 5000 + SLACK_MS / 4)
      t.diagnostic(`exited ${Date.now() - started} ms after SIGTERM`)
      assert.ok(ended, 'the client exited within 5 s')
      assert.deepEqual(processesUnder(home), [], 'nothing of it is left running')
      await simControl(sim, '/files', { name, clear: true })
    } finally {
      if (!ended) await client.stop()
    }

    const { client: next } = await startOnHome(false)
    try {
      assert.equal((await engineRow(next)).installed, false, 'the engine is not installed')
      assert.ok((await call(next, 'download_engine', { engineType: 'llama_cpp' })).endsWith('llama-server'))
      assert.equal((await engineRow(next)).installed, true)
    } finally {
      await next.stop()
    }
  })
})
