// Engine health through the real client, the simulator and the fake
// llama-server the client installs: the watchdog that takes a dead or sick
// engine down, the breaker that restarts an engine whose tasks keep failing
// and unloads it at the fourth trip, and the pause while the owner's own
// programs load the GPU (the stand-in NVIDIA library, whose utilisation the
// test writes into a file). Time runs at a fiftieth: a watchdog period is
// 200 ms, the breaker's five minutes are 6 s, a monitor cycle 100 ms.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, mkdirSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir } from './lib/client.mjs'
import { llamaStats, llamaStatsFile, setLlamaKnobs } from './lib/fake-engine-files.mjs'
import { portArgument, processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { CHAT_MODEL, call, loadModel, prepareNode, sendTasks, simControl, until, waitAnswered, waitJoined } from '../../tools/demo/road.mjs'

const SCALE = 0.02
const fakeNvml = join(buildDir, 'tests/fixtures/libfake-nvml.so')
const skip = existsSync(fakeNvml) ? false : `not built: ${fakeNvml}`
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const COOLDOWN_MS = 300000 * SCALE

describe('engine health', { skip }, () => {
  let sim
  let client
  let root
  let prepared
  let utilFile

  const frames = (type) => sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === type).map((e) => e.frame)
  const cursorNow = () => sim.record().length
  const framesSince = (cursor, type) =>
    sim.record().slice(cursor).filter((e) => e.kind === 'ws-in' && e.frame?.type === type).map((e) => e.frame)
  const eventsSince = (mark, name) => client.bridge.events.slice(mark).filter((e) => e.name === name).map((e) => e.payload)
  // The page hears of an error over its own socket, not in order with the node's frames.
  const pageErrors = async (mark) => {
    const errors = () => eventsSince(mark, 'model-status-changed').filter((e) => e.status === 'error')
    await until(() => ({ done: errors().length > 0 }), { timeoutMs: 5000, what: 'the page told of the error' })
    return errors()
  }
  const engines = () => processesUnder(client.paths.home)
  const setUtil = (percent) => {
    writeFileSync(`${utilFile}.tmp`, String(percent))
    renameSync(`${utilFile}.tmp`, utilFile)
  }
  const setKnobs = (knobs) => setLlamaKnobs(client.paths, { ready_delay_ms: 0, token_delay_ms: 2, ...knobs })
  async function loaded() {
    const cursor = cursorNow()
    await loadModel(client, prepared.row)
    await waitJoined(client, sim, CHAT_MODEL)
    await until(() => ({ done: framesSince(cursor, 'model_status').some((m) => m.status === 'loaded') }), { timeoutMs: 30000, what: 'loaded' })
    const [engine] = engines()
    return { pid: engine.pid, port: portArgument(engine) }
  }
  async function results(count, what) {
    const { inferenceIds } = await sendTasks(sim, { count })
    await waitAnswered(sim, inferenceIds, 30000)
    const byId = new Map(frames('task_result').map((r) => [r.inferenceId, r]))
    return inferenceIds.map((id) => byId.get(id))
  }

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'velmorastic-health-'))
    const lib = join(root, 'nvml')
    mkdirSync(lib)
    symlinkSync(fakeNvml, join(lib, 'libnvidia-ml.so.1'))
    utilFile = join(root, 'gpu-util')
    writeFileSync(utilFile, '10')
    const home = join(root, 'home')
    mkdirSync(home)
    ;({ sim, client } = await startSimAndClient({
      settings: { remoteConfig: { heartbeat: { intervalSec: 1 } } },
      timeScale: SCALE,
      home,
      uiLineTimeoutMs: 60000,
      env: { LD_LIBRARY_PATH: [lib, process.env.LD_LIBRARY_PATH].filter(Boolean).join(':'), FAKE_NVML_UTIL_FILE: utilFile },
    }))
    prepared = await prepareNode(client)
    setKnobs({})
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
    if (root) rmSync(root, { recursive: true, force: true })
  })

  test('three failed probes take the engine down: error reported, waiting tasks answered once, node offline', async () => {
    for (const kill of [false, true]) {
      setKnobs({})
      const { pid, port } = await loaded()
      const cursor = cursorNow()
      const mark = client.bridge.events.length
      // Tasks hang in the engine; more than its gate admits wait at the gate.
      setKnobs({ hang: true })
      const gate = (await call(client, 'get_node_status')).loaded_engines[0].effectiveConcurrency
      rmSync(llamaStatsFile(client.paths, port), { force: true })  // an earlier engine's on this port
      // A killed engine fails its tasks too: those waiting at the gate find it
      // gone, and a hanging one whose answer had not begun fails the same way.
      // Three such failures would trip the breaker, whose restart races the
      // probes; two at most leave the engine to the watchdog.
      const count = kill ? gate + 1 : gate + 2
      assert.ok(!kill || count < 3, `a gate of ${gate} lets the breaker trip before the probes`)
      const { inferenceIds } = await sendTasks(sim, { count })
      await until(() => ({ done: llamaStats(client.paths, port)?.in_flight === gate }),
        { timeoutMs: 10000, what: 'the gate full of hanging tasks' })
      if (kill) process.kill(pid, 'SIGKILL')
      else setKnobs({ hang: true, never_ready: true })
      const started = Date.now()
      await until(() => ({ done: framesSince(cursor, 'deregister').length > 0 }), { timeoutMs: 20000, what: 'the node offline' })
      // Three probe periods of 200 ms, plus the probes themselves.
      assert.ok(Date.now() - started < 3 * 200 + 3 * 2000 + 1500, `down after ${Date.now() - started} ms`)

      // A killed engine is down by its exit, not by the probes.
      const reason = kill ? '引擎进程已退出（信号 9）' : `引擎探活失败：连续 3 次 http://127.0.0.1:${port}/health 不可达`
      assert.deepEqual(framesSince(cursor, 'model_status').map((m) => [m.model, m.status]), [[CHAT_MODEL, 'error']])
      const reports = framesSince(cursor, 'client_error_report').filter((r) => r.errorType === 'engine_down')
      assert.deepEqual(reports.map((r) => r.message), [`${CHAT_MODEL}: ${reason}`])
      assert.deepEqual(await pageErrors(mark), [{ message: reason, model: CHAT_MODEL, status: 'error' }])
      await waitAnswered(sim, inferenceIds, 10000)
      const answered = framesSince(cursor, 'task_result')
      assert.equal(answered.length, count, 'one result per task')
      assert.ok(answered.every((r) => r.success === false))
      assert.deepEqual((await simControl(sim, '/check')).problems, [])
      assert.deepEqual(engines(), [], `kill=${kill}: no engine left`)
      const status = await call(client, 'get_node_status')
      assert.deepEqual(status.loaded_engines, [])
    }
  })

  test('a killed engine is down at once although another program answers /health on its port', async (t) => {
    setKnobs({})
    const { pid, port } = await loaded()
    const cursor = cursorNow()
    // The stand-in takes the port the moment the engine lets go of it.
    const standIn = createServer((req, res) => {
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end('{"status":"ok"}')
    })
    process.kill(pid, 'SIGKILL')
    const killedAt = Date.now()
    await until(() => new Promise((resolve) => {
      standIn.once('error', () => resolve({ done: false }))
      standIn.listen({ port, host: '127.0.0.1', exclusive: true }, () => resolve({ done: true }))
    }), { timeoutMs: 5000, intervalMs: 5, what: 'the stand-in on the engine port' })
    try {
      await until(async () => {
        const status = await call(client, 'get_node_status')
        const ready = status.llama_status === 'ready' && status.loaded_engines.some((r) => r.model === CHAT_MODEL)
        const told = framesSince(cursor, 'model_status').some((m) => m.model === CHAT_MODEL && m.status !== 'loaded')
        return { done: !ready && told, value: { status, told } }
      }, { timeoutMs: 5000, intervalMs: 50, what: 'the model no longer ready, the platform told' })
      t.diagnostic(`down ${Date.now() - killedAt} ms after the kill`)
      // What follows is the instance-down path of a dead engine.
      const reason = '引擎进程已退出（信号 9）'
      assert.deepEqual(framesSince(cursor, 'model_status').map((m) => [m.model, m.status]), [[CHAT_MODEL, 'error']])
      await until(() => ({ done: framesSince(cursor, 'client_error_report').some((r) => r.errorType === 'engine_down') }),
        { timeoutMs: 5000, what: 'the engine_down report' })
      const reports = framesSince(cursor, 'client_error_report').filter((r) => r.errorType === 'engine_down')
      assert.deepEqual(reports.map((r) => r.message), [`${CHAT_MODEL}: ${reason}`])
      await until(() => ({ done: framesSince(cursor, 'deregister').length > 0 }), { timeoutMs: 5000, what: 'the node offline' })
      assert.deepEqual(engines(), [], 'no engine of the client left')
    } finally {
      await new Promise((resolve) => standIn.close(resolve))
    }
  })

  test('the breaker: a success resets the run, three 503s restart on the same port, the fourth trip unloads', async () => {
    setKnobs({})
    let { pid, port } = await loaded()
    // Two failures, a success, one failure: no trip.
    setKnobs({ chat_status: 503 })
    assert.ok((await results(2)).every((r) => !r.success))
    setKnobs({})
    assert.ok((await results(1))[0].success)
    setKnobs({ chat_status: 503 })
    assert.ok(!(await results(1))[0].success)
    await sleep(500)
    assert.deepEqual(engines().map((e) => e.pid), [pid], 'no restart after a success in between')

    for (let trip = 1; trip <= 3; trip++) {
      const cursor = cursorNow()
      // The first trip completes the run begun above.
      await results(trip === 1 ? 2 : 3)
      await until(() => ({ done: framesSince(cursor, 'model_status').some((m) => m.status === 'loaded') }),
        { timeoutMs: 20000, what: `the restart of trip ${trip}` })
      const [engine] = engines()
      assert.ok(engine && engine.pid !== pid && portArgument(engine) === port, `trip ${trip}: a new engine on port ${port}`)
      // The restart's immediate heartbeat leaves just after "loaded".
      const loadedAt = sim.record().slice(cursor).findIndex((e) => e.kind === 'ws-in' && e.frame?.type === 'model_status')
      await until(() => ({ done: sim.record().slice(cursor + loadedAt).some((e) => e.kind === 'ws-in' && e.frame?.type === 'heartbeat') }),
        { timeoutMs: 2000, what: 'a heartbeat after "loaded"' })
      const breakerReports = framesSince(cursor, 'client_error_report').filter((r) => r.errorType === 'engine_breaker')
      assert.deepEqual(breakerReports.map((r) => r.message), [`${CHAT_MODEL}: 连续 3 次引擎层错误，自动重启`])
      pid = engine.pid
      // Inside the cooldown a run of three trips nothing.
      if (trip === 1) {
        await results(3)
        await sleep(300)
        assert.deepEqual(engines().map((e) => e.pid), [pid], 'cooling')
      }
      await sleep(COOLDOWN_MS + 200)
    }

    const cursor = cursorNow()
    const mark = client.bridge.events.length
    await results(3)
    await until(() => ({ done: framesSince(cursor, 'deregister').length > 0 }), { timeoutMs: 20000, what: 'the unload of trip 4' })
    const reason = '熔断累计 4 次：引擎反复坏死'
    assert.deepEqual(framesSince(cursor, 'client_error_report').map((r) => [r.errorType, r.message]), [
      ['engine_breaker', `${CHAT_MODEL}: 连续 3 次引擎层错误，自动重启`],
      ['engine_down', `${CHAT_MODEL}: ${reason}`],
    ])
    assert.deepEqual(await pageErrors(mark), [{ message: reason, model: CHAT_MODEL, status: 'error' }])
    assert.deepEqual(engines(), [])
  })

  test('GPU load of other programs pauses intake with no task in flight and resumes it when it ends', async () => {
    setUtil(10)
    setKnobs({})
    await loaded()
    // A task in flight keeps the node from pausing, however busy the GPU.
    setKnobs({ token_delay_ms: 60 })
    const mark = client.bridge.events.length
    const { inferenceIds: [slow] } = await sendTasks(sim, { count: 1 })
    await sleep(100)
    setUtil(95)
    await waitAnswered(sim, [slow], 10000)
    assert.deepEqual(eventsSince(mark, 'external-load-changed'), [], 'no pause while the task ran')

    const cursor = cursorNow()
    await until(() => ({ done: eventsSince(mark, 'external-load-changed').length > 0 }), { timeoutMs: 10000, what: 'the pause' })
    assert.deepEqual(eventsSince(mark, 'external-load-changed'), [{ paused: true }])
    assert.ok(framesSince(cursor, 'heartbeat').some((h) => h.draining === true), 'an immediate heartbeat, draining')
    assert.equal((await call(client, 'get_node_status')).external_load_paused, true)

    // A task sent while paused waits at the closed gate.
    setKnobs({})
    const { inferenceIds: [held] } = await sendTasks(sim, { count: 1 })
    await sleep(500)
    assert.ok(!frames('task_result').some((r) => r.inferenceId === held), 'no result while paused')

    setUtil(10)
    await until(() => ({ done: eventsSince(mark, 'external-load-changed').length > 1 }), { timeoutMs: 10000, what: 'the resume' })
    assert.deepEqual(eventsSince(mark, 'external-load-changed'), [{ paused: true }, { paused: false }])
    await waitAnswered(sim, [held], 10000)
    assert.equal(frames('task_result').find((r) => r.inferenceId === held).success, true)
    assert.equal((await call(client, 'get_node_status')).external_load_paused, false)
  })
})
