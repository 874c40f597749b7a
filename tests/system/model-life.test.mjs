// Where two operations on one model's life meet, through the real client,
// the simulator and the fake llama-server: a quit while a load waits for its
// engine, a logout before the register is answered, an unload against a
// restart or the first join, a logout during the first load, and two loads
// of one engine kind side by side.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient } from './lib/client.mjs'
import { setLlamaKnobs } from './lib/fake-engine-files.mjs'
import { GPU_24G, gpuStub } from './lib/gpu-stub.mjs'
import { portArgument, processesUnder, waitExit } from './lib/processes.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import {
  CHAT_MODEL, call, downloadModel, installEngine, loadModel, sendTasks, simControl, smsLogin, until, waitJoined,
} from '../../tools/demo/road.mjs'

const SANITIZED = process.env.VELMORASTIC_SANITIZED === '1'
const SLACK_MS = SANITIZED ? 8000 : 3000
const UI_LINE_MS = SANITIZED ? 60000 : 20000
const SCALE = 0.05
// The exit waits at most this long for the node to go offline (unscaled).
const QUIT_BOUND_MS = 10000
const VISION_MODEL = 'sim-vision-q4'
// The platform's profile gives idle 2 slots and full 8: every switch restarts the engine.
const PROFILE = { idle: { vramRatio: 0.15, modeCap: 2 }, full: { vramRatio: 0.85, modeCap: 8 } }
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

describe("a model's life", () => {
  let sim
  let root
  let home
  let client
  let rows = {}
  let prepared = false

  const env = () => ({
    VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sim.ws, VELMORASTIC_TIME_SCALE: String(SCALE),
    PATH: `${join(root, 'bin')}:${process.env.PATH}`,
  })
  const frames = (from = 0) => sim.record().slice(from).filter((e) => e.kind === 'ws-in' && e.frame).map((e) => e.frame)
  const statusesOf = (model, from = 0) => frames(from).filter((f) => f.type === 'model_status' && f.model === model)
    .map((f) => f.status)
  const engines = () => processesUnder(home)
  const knobs = (k) => setLlamaKnobs(client.paths, { ready_delay_ms: 0, token_delay_ms: 2, ...k })
  const onlineNodes = async () => (await simControl(sim, '/nodes')).filter((n) => n.status === 'online')

  async function startOnHome() {
    await client?.stop()
    client = await startClient({ home, env: env(), uiLineTimeoutMs: UI_LINE_MS })
    if ((await call(client, 'is_logged_in')) !== true) await smsLogin(client)
    await call(client, 'list_model_catalog')  // a load takes the model's record from this run's catalog
    return client
  }

  // Nothing loaded, nothing connected, the default register policy, logged in.
  // A client an earlier test left with an engine nobody knows is started anew.
  async function fresh() {
    let restart = !client || client.proc.exitCode !== null || client.proc.signalCode !== null
    if (!restart) {
      const listed = new Set((await call(client, 'get_node_status')).loaded_engines.map((r) => r.port))
      restart = engines().some((e) => !listed.has(portArgument(e)))
    }
    if (restart) {
      await startOnHome()
      await until(() => ({ done: engines().length === 0, value: engines().length }),
        { timeoutMs: 5000, intervalMs: 50, what: 'the engines of the client before gone' }).catch(() => {})
    }
    await simControl(sim, '/ws/policy', { register: 'accept' })
    if ((await call(client, 'is_logged_in')) !== true) await smsLogin(client)
    const status = await call(client, 'get_node_status')
    if (status.loaded_engines.length || status.node_id !== null || status.ws_status !== 'disconnected') {
      await call(client, 'stop_node')
    }
    knobs({})
  }

  // Every engine process is one get_node_status lists, on its port.
  async function assertNoUnknownEngine(what) {
    const status = await call(client, 'get_node_status')
    const listed = new Set(status.loaded_engines.map((r) => r.port))
    const unknown = engines().filter((e) => !listed.has(portArgument(e)))
    assert.deepEqual(unknown.map((e) => e.argv.join(' ')), [], `${what}: an engine nobody lists`)
    return status
  }

  // After an unload of the only model: the last word on it is "unloaded", the node offline.
  async function assertUnloadedAndOffline(model, from, what) {
    await sleep(800)  // a late restart or join would show itself by now
    const status = await assertNoUnknownEngine(what)
    assert.deepEqual(status.loaded_engines, [], `${what}: nothing loaded`)
    assert.equal(statusesOf(model, from).at(-1), 'unloaded', `${what}: statuses ${statusesOf(model, from)}`)
    assert.equal(status.node_id, null, `${what}: no node id`)
    assert.equal(status.ws_status, 'disconnected', `${what}: no connection`)
    assert.deepEqual(await onlineNodes(), [], `${what}: the platform has the node offline`)
  }

  before(async () => {
    sim = await startSimulator({ port: 0 })
    await simControl(sim, '/settings', { concurrencyProfile: PROFILE, remoteConfig: { heartbeat: { intervalSec: 300 } } })
    root = mkdtempSync(join(tmpdir(), 'velmorastic-life-'))
    gpuStub(root).setGpu(GPU_24G)
    home = join(root, 'home')
    await startOnHome()
    await installEngine(client)
    for (const model of [CHAT_MODEL, VISION_MODEL]) rows[model] = (await downloadModel(client, model)).row
    prepared = true
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
    if (root) rmSync(root, { recursive: true, force: true })
  })

  const quits = [{ name: 'without a node', node: false }, { name: 'with another model registered', node: true }]
  for (const quit of quits) {
    test(`SIGTERM while a load waits for its engine, ${quit.name}: the client ends in its bound, no engine is left`, async (t) => {
      if (!prepared) return t.skip('the steps before the load failed')
      await fresh()
      if (quit.node) {
        await loadModel(client, rows[CHAT_MODEL])
        await waitJoined(client, sim, CHAT_MODEL)
      }
      knobs({ ready_delay_ms: 3000 })
      const before = engines().length
      const loading = client.invoke('load_model', {
        modelName: VISION_MODEL, modelFiles: rows[VISION_MODEL].files.map(({ filename, role }) => ({ filename, role })),
        engineType: rows[VISION_MODEL].engineType,
      })
      loading.catch(() => {})
      await until(() => ({ done: engines().length > before, value: engines().length }),
        { timeoutMs: 20000, intervalMs: 20, what: 'the engine spawned' })
      await sleep(300)
      const mark = sim.record().length
      const started = Date.now()
      client.bridge.close()
      client.proc.kill('SIGTERM')
      const ended = await waitExit(client.proc, QUIT_BOUND_MS + SLACK_MS)
      t.diagnostic(`ended=${ended} after ${Date.now() - started} ms`)
      if (!ended) client.proc.kill('SIGKILL')
      assert.ok(ended, 'the client exited within its bound')
      await until(() => ({ done: engines().length === 0, value: engines().map((e) => e.pid) }),
        { timeoutMs: 3000, intervalMs: 50, what: 'no engine process' })
      if (quit.node) {
        const said = frames(mark)
        assert.equal(said.at(-1)?.type, 'deregister', `the last frames: ${JSON.stringify(said.slice(-4).map((f) => f.type))}`)
      }
      client = null
    })
  }

  test('logout while the register waits for its answer: no node of that account comes online', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    await fresh()
    await simControl(sim, '/ws/policy', { register: 'accept', delayMs: 4000 })
    const mark = sim.record().length
    const loading = loadModel(client, rows[CHAT_MODEL])
    await until(() => ({ done: frames(mark).some((f) => f.type === 'register'), value: null }),
      { timeoutMs: 20000, intervalMs: 20, what: 'the register sent' })
    await sleep(500)
    assert.equal(await call(client, 'logout'), null)
    await loading.catch(() => {})
    await sleep(4500)  // past the delayed answer
    assert.deepEqual(await onlineNodes(), [], 'no node online at the platform')
    assert.equal((await call(client, 'get_node_status')).node_id, null)
    const sent = await simControl(sim, '/tasks', { count: 1, model: CHAT_MODEL, mode: 'chat' }).catch((e) => e)
    assert.ok(sent instanceof Error, `a task found a node to go to: ${JSON.stringify(sent)}`)
  })

  test('logout after a refused register: retry_register refuses and nothing registers again', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    await fresh()
    await simControl(sim, '/ws/policy', { register: 'reject', times: 1 })
    const mark = sim.record().length
    const loading = loadModel(client, rows[CHAT_MODEL])
    await until(() => ({ done: frames(mark).some((f) => f.type === 'register'), value: null }),
      { timeoutMs: 20000, intervalMs: 20, what: 'the register sent' })
    await loading.catch(() => {})
    await sleep(300)
    assert.equal(await call(client, 'logout'), null)
    const retried = await client.invoke('retry_register', {})
    assert.equal(retried.ok, false, `retry_register answered ${JSON.stringify(retried)}`)
    await sleep(1000)
    assert.equal(frames(mark).filter((f) => f.type === 'register').length, 1, 'one register only')
    assert.deepEqual(await onlineNodes(), [])
    const sent = await simControl(sim, '/tasks', { count: 1, model: CHAT_MODEL, mode: 'chat' }).catch((e) => e)
    assert.ok(sent instanceof Error, `a task found a node to go to: ${JSON.stringify(sent)}`)
  })

  // The platform's view of every model equals the client's, and every engine
  // process is one the client lists, and every listed one runs.
  async function assertViewsAgree(what) {
    const status = await assertNoUnknownEngine(what)
    const running = new Set(engines().map(portArgument))
    for (const row of status.loaded_engines) assert.ok(running.has(row.port), `${what}: ${row.model} listed without an engine`)
    const node = (await simControl(sim, '/nodes')).find((n) => n.nodeId === status.node_id)
    const listed = new Set(status.loaded_engines.map((r) => r.model))
    for (const model of new Set([...Object.keys(node?.models ?? {}), ...listed])) {
      assert.equal(node?.models[model] === 'loaded', listed.has(model),
        `${what}: ${model} is ${node?.models[model]} at the platform, ${listed.has(model) ? '' : 'not '}listed by the client`)
    }
  }

  const restarts = [
    {
      name: 'a breaker restart',
      start: async (mark) => {
        knobs({ chat_status: 500, ready_delay_ms: 3000 })
        await sendTasks(sim, { count: 3 })
        await until(() => ({
          done: frames(mark).some((f) => f.type === 'client_error_report' && f.errorType === 'engine_breaker'),
          value: null,
        }), { timeoutMs: 20000, intervalMs: 2, what: 'the breaker trip' })
        knobs({ ready_delay_ms: 3000 })
      },
    },
    {
      name: 'a mode restart',
      start: async () => {
        knobs({ ready_delay_ms: 3000 })
        const mode = await call(client, 'get_concurrency_mode')
        client.invoke('switch_concurrency_mode_cmd', { mode: mode === 'full' ? 'idle' : 'full' }).catch(() => {})
        await until(() => {
          const [engine] = engines()
          return { done: engine !== undefined && engine.pid !== restartFrom, value: null }
        }, { timeoutMs: 20000, intervalMs: 5, what: 'the engine restarted' })
      },
    },
  ]
  let restartFrom = null
  for (const restart of restarts) {
    for (const delay of [100, 600]) {
      test(`the node socket drops ${delay} ms into ${restart.name}: the replay leaves the instance to the restart`, async (t) => {
        if (!prepared) return t.skip('the steps before the load failed')
        await fresh()
        await loadModel(client, rows[CHAT_MODEL])
        const joined = await waitJoined(client, sim, CHAT_MODEL)
        restartFrom = engines()[0]?.pid
        const mark = sim.record().length
        await restart.start(mark)
        await sleep(delay)
        const registers = frames(mark).filter((f) => f.type === 'register').length
        await simControl(sim, '/ws/close', { code: 1001, reason: 'going away' })
        await until(() => ({ done: frames(mark).filter((f) => f.type === 'register').length > registers, value: null }),
          { timeoutMs: 20000, intervalMs: 20, what: 'the register after the reconnect' })
        // Past the restart's engine start.
        await until(async () => {
          const s = await call(client, 'get_node_status')
          return { done: s.ws_status === 'connected' && s.node_id === joined.node_id, value: s }
        }, { timeoutMs: 20000, intervalMs: 50, what: 'the node connected again' })
        await sleep(5000)
        await assertViewsAgree(`${restart.name}, drop at ${delay} ms`)
        const status = await call(client, 'get_node_status')
        assert.deepEqual(status.loaded_engines.map((r) => r.model), [CHAT_MODEL], 'the model stays loaded')
        t.diagnostic(`statuses ${statusesOf(CHAT_MODEL, mark)}`)
      })
    }
  }

  // Each race: a node serving the chat model, then `start` and an unload
  // `delay` ms later. The delays vary over the loop's tries.
  const races = [
    {
      name: 'a mode switch restarting the engine',
      start: async () => {
        const mode = await call(client, 'get_concurrency_mode')
        return client.invoke('switch_concurrency_mode_cmd', { mode: mode === 'full' ? 'idle' : 'full' })
      },
      delays: [0, 2, 5, 10, 20, 40, 60, 90, 120, 200],
    },
    {
      name: 'a breaker restart',
      // The unload's delay counts from the trip's report.
      start: async (mark) => {
        knobs({ chat_status: 503, ready_delay_ms: 200 })
        await sendTasks(sim, { count: 3 })
        await until(() => ({
          done: frames(mark).some((f) => f.type === 'client_error_report' && f.errorType === 'engine_breaker'),
          value: null,
        }), { timeoutMs: 20000, intervalMs: 2, what: 'the breaker trip' })
        return null
      },
      awaitStart: true,
      delays: [0, 5, 10, 20, 40, 80, 120, 160, 250, 400],
    },
  ]
  for (const race of races) {
    test(`an unload against ${race.name}: no engine nobody knows, "unloaded" last, the node offline`, async (t) => {
      if (!prepared) return t.skip('the steps before the load failed')
      for (const delay of race.delays) {
        await fresh()
        await loadModel(client, rows[CHAT_MODEL])
        await waitJoined(client, sim, CHAT_MODEL)
        const mark = sim.record().length
        const started = race.start(mark)
        if (race.awaitStart) await started
        await sleep(delay)
        const unloaded = await client.invoke('unload_model', { modelName: CHAT_MODEL })
        await started
        await until(async () => {
          const s = await call(client, 'get_node_status')
          return { done: s.loaded_engines.length === 0 && s.ws_status === 'disconnected', value: s }
        }, { timeoutMs: 20000, intervalMs: 50, what: `the unload settled (delay ${delay})` }).catch(() => {})
        t.diagnostic(`delay ${delay}: unload ${JSON.stringify(unloaded)} statuses ${statusesOf(CHAT_MODEL, mark)}`)
        await assertUnloadedAndOffline(CHAT_MODEL, mark, `delay ${delay}`)
      }
    })
  }

  test('an unload during the first join: the node goes offline and stays so', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    for (const delay of [0, 0, 2, 5, 10, 20, 30, 50, 80, 120]) {
      await fresh()
      // The self probe's answer takes a while, so the join is still on its way.
      knobs({ token_delay_ms: 20 })
      const mark = sim.record().length
      const eventsMark = client.bridge.events.length
      const loading = loadModel(client, rows[CHAT_MODEL])
      loading.catch(() => {})
      await until(() => ({
        done: client.bridge.events.slice(eventsMark).some((e) => e.name === 'model-status-changed' && e.payload?.status === 'loaded'),
        value: null,
      }), { timeoutMs: 20000, intervalMs: 2, what: 'the model registered' })
      await sleep(delay)
      const unloaded = await client.invoke('unload_model', { modelName: CHAT_MODEL })
      await loading.catch(() => {})
      t.diagnostic(`delay ${delay}: unload ${JSON.stringify(unloaded)}`)
      await sleep(1500)
      const status = await assertNoUnknownEngine(`delay ${delay}`)
      assert.deepEqual(status.loaded_engines, [], `delay ${delay}: nothing loaded`)
      assert.equal(status.ws_status, 'disconnected', `delay ${delay}: no connection`)
      assert.equal(status.node_id, null, `delay ${delay}: no node id`)
      assert.deepEqual(await onlineNodes(), [], `delay ${delay}: the platform has the node offline`)
      const said = statusesOf(CHAT_MODEL, mark)
      if (said.length) assert.equal(said.at(-1), 'unloaded', `delay ${delay}: statuses ${said}`)
    }
  })

  test('a logout during the first load, then a new login: the model is not left loaded and a load shares again', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    await fresh()
    knobs({ ready_delay_ms: 1500 })
    const loading = loadModel(client, rows[CHAT_MODEL])
    loading.catch(() => {})
    await until(() => ({ done: engines().length > 0, value: null }), { timeoutMs: 20000, intervalMs: 20, what: 'the engine spawned' })
    assert.equal(await call(client, 'logout'), null)
    await loading.catch(() => {})
    await sleep(500)
    await smsLogin(client)
    await sleep(500)
    const status = await assertNoUnknownEngine('after the new login')
    assert.equal(status.node_id, null, 'nothing joined for the account that left')
    assert.deepEqual(status.loaded_engines, [], 'the model is not left loaded')
    knobs({})
    await loadModel(client, rows[CHAT_MODEL])
    await waitJoined(client, sim, CHAT_MODEL)
  })

  test('two loads of different llama models run side by side, each joins once; an install of the kind waits for both', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    await fresh()
    const READY_MS = 3000
    knobs({ ready_delay_ms: READY_MS })
    const mark = sim.record().length
    const started = Date.now()
    const answered = {}
    const registered = {}
    const unlisten = client.listen('model-status-changed', (payload) => {
      if (payload?.status === 'loaded') registered[payload.model] ??= Date.now() - started
    })
    const loads = [CHAT_MODEL, VISION_MODEL].map((model) => loadModel(client, rows[model]).then(() => {
      answered[model] = Date.now() - started
    }))
    await sleep(300)
    const install = installEngine(client).then(() => Date.now() - started, (e) => ({ refused: e.message, at: Date.now() - started }))
    await Promise.all(loads)
    const installed = await install
    unlisten?.()
    t.diagnostic(`answers ${JSON.stringify(answered)}, registered ${JSON.stringify(registered)}, install ${JSON.stringify(installed)}`)
    const slowest = Math.max(...Object.values(answered))
    assert.ok(slowest < 2 * READY_MS, `both loads answer within about ${READY_MS} ms: ${JSON.stringify(answered)}`)
    const installAt = typeof installed === 'number' ? installed : installed.at
    assert.ok(installAt >= Math.max(...Object.values(registered)), `the install waited for both engines: ${JSON.stringify(installed)}`)
    for (const model of [CHAT_MODEL, VISION_MODEL]) await waitJoined(client, sim, model)
    for (const model of [CHAT_MODEL, VISION_MODEL]) {
      assert.deepEqual(statusesOf(model, mark), ['loaded'], `${model} joined once`)
    }
  })
})
