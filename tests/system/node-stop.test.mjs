// Taking the node down through the real client, as the page does it: the
// user's login, the llama engine installed by download_engine, the
// simulator's model, a real load, then stop_node and unload_model over the
// bridge. Checked in what the platform received, in the engine processes
// left, in the events the page got and in the client's log.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { llamaStats, llamaStatsFile, setLlamaKnobs } from './lib/fake-engine-files.mjs'
import { portArgument, processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import {
  CHAT_MODEL, call, downloadModel, joinNode, prepareNode, sendTasks, simControl, smsLogin, stopNode, until, walkRoad,
} from '../../tools/demo/road.mjs'

const SECOND_MODEL = 'sim-bench-1g'
// The platform's inference time limit given to the client.
const INFERENCE_LIMIT_SEC = 5
// The node's waits around it, in unscaled seconds: the drain of a stop ends
// after the limit plus a margin and is followed by a settling pause; a chat
// request to the engine gives up after the limit plus a smaller margin,
// counted in whole seconds and never below one.
const DRAIN_MARGIN_SEC = 25
const SETTLE_SEC = 1
const ENGINE_MARGIN_SEC = 10

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const scaledMs = (scale, sec) => sec * 1000 * scale
const engineLimitMs = (scale) => Math.max(1, Math.ceil((INFERENCE_LIMIT_SEC + ENGINE_MARGIN_SEC) * scale)) * 1000
const drainLimitMs = (scale) => scaledMs(scale, INFERENCE_LIMIT_SEC + DRAIN_MARGIN_SEC)

// Start-up under the sanitizers is slower; so is everything after it.
const SANITIZED = process.env.VELMORASTIC_SANITIZED === '1'
const SLACK_MS = SANITIZED ? 15000 : 5000

// What the node said from record index `from` on: [{frame, t}].
function saidSince(sim, from) {
  return sim.record().slice(from).filter((e) => e.kind === 'ws-in' && e.frame).map(({ frame, t }) => ({ frame, t }))
}

const eventsSince = (client, from) => client.bridge.events.slice(from)

function enginesOn(client, port) {
  return processesUnder(client.paths.home).filter((p) => portArgument(p) === port)
}

function portOf(status, model) {
  const row = status.loaded_engines.find((r) => r.model === model)
  assert.ok(row, `${model} is not among the loaded engines: ${JSON.stringify(status.loaded_engines)}`)
  return row.port
}

function waitInEngine(client, port) {
  return until(() => {
    const stats = llamaStats(client.paths, port)
    return { done: stats?.in_flight === 1, value: stats }
  }, { timeoutMs: 20000, intervalMs: 10, what: 'the task in the engine' })
}

function waitLogged(client, text) {
  return until(() => {
    const log = existsSync(client.paths.log) ? readFileSync(client.paths.log, 'utf8') : ''
    return { done: log.includes(text), value: log.split('\n').filter((l) => l.includes('app_lib')).slice(-3) }
  }, { timeoutMs: 10000, what: `the log line ${JSON.stringify(text)}` })
}

const logCount = (client, text) => readFileSync(client.paths.log, 'utf8').split(text).length - 1

const connections = (sim) => simControl(sim, '/ws/connections')

function waitClosed(sim) {
  return until(async () => {
    const open = await connections(sim)
    return { done: open.length === 0, value: open }
  }, { timeoutMs: 10000, intervalMs: 50, what: 'the node connection closed' })
}

async function platformNode(sim, nodeId) {
  const nodes = await simControl(sim, '/nodes')
  return nodes.find((n) => n.nodeId === nodeId)
}

// A test after a failed one starts from a node that serves nothing.
async function unloadedAll(client) {
  const status = await call(client, 'get_node_status')
  if (status.loaded_engines.length) await call(client, 'stop_node')
}

function startNodeClient(scale) {
  return startSimAndClient({
    settings: { remoteConfig: { inference: { totalSec: INFERENCE_LIMIT_SEC } } },
    timeScale: scale,
    uiLineTimeoutMs: SANITIZED ? 60000 : 20000,
  })
}

describe('taking the node down through the client', () => {
  const SCALE = 0.05
  let sim
  let client
  let prepared

  before(async () => {
    ({ sim, client } = await startNodeClient(SCALE))
    prepared = await prepareNode(client)
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
  })

  test('stop_node drains, reports the model unloaded, deregisters last and ends the engine; the page is told', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    const status = await joinNode(client, sim, prepared.row)
    const nodeId = status.node_id
    const port = portOf(status, CHAT_MODEL)
    assert.equal(enginesOn(client, port).length, 1, 'the engine runs')

    const recordMark = sim.record().length
    const eventMark = client.bridge.events.length
    await stopNode(client)
    await waitClosed(sim)

    const said = saidSince(sim, recordMark).map((s) => s.frame)
    const drainAt = said.findIndex((f) => f.type === 'heartbeat' && f.draining === true)
    assert.ok(drainAt >= 0, `no draining heartbeat: ${JSON.stringify(said.map((f) => f.type))}`)
    const after = said.slice(drainAt)
    const rest = after.filter((f) => f.type !== 'heartbeat')
    assert.deepEqual(rest, [
      { model: CHAT_MODEL, nodeId, status: 'unloaded', type: 'model_status' },
      { nodeId, reason: '客户端正常退出', type: 'deregister' },
    ])
    assert.deepEqual(Object.keys(rest[1]), ['nodeId', 'reason', 'type'])
    assert.equal(after.at(-1).type, 'deregister', 'deregister is the last frame before the close')
    assert.equal((await platformNode(sim, nodeId))?.status, 'offline')
    assert.deepEqual(sim.violations(), [])

    assert.deepEqual(enginesOn(client, port), [], 'the engine process is gone')
    assert.deepEqual(processesUnder(client.paths.home), [])

    const events = eventsSince(client, eventMark)
    assert.ok(events.some((e) => e.name === 'node-id-changed' && e.payload.node_id === null &&
      Object.keys(e.payload).length === 1), 'node-id-changed {"node_id":null}')
    assert.deepEqual(events.filter((e) => e.name === 'llama-status-changed').at(-1)?.payload, { status: 'stopped' })
    await waitLogged(client, `停止共享: models=["${CHAT_MODEL}"]`)
  })

  test('stop_node with nothing loaded answers null and sends nothing', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    const recordMark = sim.record().length
    assert.equal(await call(client, 'stop_node'), null)
    await waitLogged(client, '停止共享: models=[]')
    assert.deepEqual(saidSince(sim, recordMark), [])
    assert.deepEqual(await connections(sim), [])
  })

  test('unload_model: an unknown model changes nothing, one of two keeps the node online, the last takes it offline', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    // The catalog's second chat model: 1 GiB, generated by the simulator.
    const { row: second } = await downloadModel(client, SECOND_MODEL)
    await unloadedAll(client)
    await joinNode(client, sim, prepared.row)
    const status = await joinNode(client, sim, second)
    const nodeId = status.node_id
    const firstPort = portOf(status, CHAT_MODEL)
    const secondPort = portOf(status, SECOND_MODEL)
    assert.equal(enginesOn(client, firstPort).length, 1)
    assert.equal(enginesOn(client, secondPort).length, 1)

    // Unknown: refused, nothing sent, both engines still serve.
    let mark = sim.record().length
    const unknown = await client.invoke('unload_model', { modelName: 'no-such-model' })
    assert.equal(unknown.ok, false)
    assert.deepEqual(unknown.value, { message: '模型未加载' })
    const afterUnknown = await call(client, 'get_node_status')
    assert.deepEqual(afterUnknown.loaded_engines.map((r) => r.model).sort(), [CHAT_MODEL, SECOND_MODEL].sort())
    assert.equal(afterUnknown.node_id, nodeId)
    assert.deepEqual(saidSince(sim, mark).filter((s) => s.frame.type !== 'heartbeat' || s.frame.draining), [])

    // One of two: its engine ends, the node stays registered and connected.
    mark = sim.record().length
    let eventMark = client.bridge.events.length
    assert.equal(await call(client, 'unload_model', { modelName: SECOND_MODEL }), null)
    assert.deepEqual(enginesOn(client, secondPort), [])
    assert.equal(enginesOn(client, firstPort).length, 1)
    const online = await call(client, 'get_node_status')
    assert.equal(online.ws_status, 'connected')
    assert.equal(online.node_id, nodeId)
    assert.deepEqual(online.loaded_engines.map((r) => r.model), [CHAT_MODEL])
    assert.equal((await connections(sim)).length, 1)
    const saidOne = await until(() => {
      const frames = saidSince(sim, mark).map((s) => s.frame)
      return { done: frames.some((f) => f.type === 'model_status'), value: frames }
    }, { timeoutMs: 5000, intervalMs: 20, what: 'the unload reported' })
    assert.deepEqual(saidOne.filter((f) => f.type !== 'heartbeat'),
      [{ model: SECOND_MODEL, nodeId, status: 'unloaded', type: 'model_status' }])
    assert.ok(saidOne.some((f) => f.type === 'heartbeat' && f.draining === true), 'the unload announced draining')
    assert.ok(eventsSince(client, eventMark).some((e) => e.name === 'model-status-changed' &&
      e.payload.model === SECOND_MODEL && e.payload.status === 'unloaded'))
    await waitLogged(client, `卸载模型: ${SECOND_MODEL} engine=llama_cpp`)
    const emptied = '注册表已空，执行节点级下线'
    const emptiedBefore = logCount(client, emptied)

    // The last one: the node goes offline with deregister last.
    mark = sim.record().length
    eventMark = client.bridge.events.length
    assert.equal(await call(client, 'unload_model', { modelName: CHAT_MODEL }), null)
    await waitClosed(sim)
    await waitLogged(client, `卸载模型: ${CHAT_MODEL} engine=llama_cpp`)
    await until(() => ({ done: logCount(client, emptied) === emptiedBefore + 1, value: logCount(client, emptied) }),
      { timeoutMs: 10000, what: `one more ${emptied}` })
    const saidLast = saidSince(sim, mark).map((s) => s.frame)
    assert.deepEqual(saidLast.filter((f) => f.type !== 'heartbeat'), [
      { model: CHAT_MODEL, nodeId, status: 'unloaded', type: 'model_status' },
      { nodeId, reason: '客户端正常退出', type: 'deregister' },
    ])
    assert.equal(saidLast.at(-1).type, 'deregister')
    assert.equal((await platformNode(sim, nodeId))?.status, 'offline')
    assert.deepEqual(processesUnder(client.paths.home), [])
    const offline = await call(client, 'get_node_status')
    assert.equal(offline.ws_status, 'disconnected')
    assert.equal(offline.node_id, null)
    assert.deepEqual(offline.loaded_engines, [])
    const events = eventsSince(client, eventMark)
    assert.ok(events.some((e) => e.name === 'node-id-changed' && e.payload.node_id === null))
    assert.deepEqual(events.filter((e) => e.name === 'llama-status-changed').at(-1)?.payload, { status: 'stopped' })
    assert.deepEqual(sim.violations(), [])
  })

  test('stop_node waits for a stuck task until the engine time limit ends it, then stops', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    // At this scale the chat request gives up before the drain limit passes,
    // so the drain ends with the task.
    assert.ok(engineLimitMs(SCALE) < drainLimitMs(SCALE))
    await unloadedAll(client)
    const status = await joinNode(client, sim, prepared.row)
    const port = portOf(status, CHAT_MODEL)
    setLlamaKnobs(client.paths, { hang: true })
    try {
      const mark = sim.record().length
      const { inferenceIds: [id] } = await sendTasks(sim, { count: 1 })
      await waitInEngine(client, port)
      const started = Date.now()
      assert.equal(await call(client, 'stop_node'), null)
      const took = Date.now() - started
      t.diagnostic(`stop_node took ${took} ms (engine limit ${engineLimitMs(SCALE)} ms, drain limit ${drainLimitMs(SCALE)} ms)`)
      // The deregister is queued by then and reaches the platform before the close.
      await waitClosed(sim)

      const said = saidSince(sim, mark)
      const draining = said.find((s) => s.frame.type === 'heartbeat' && s.frame.draining)
      const result = said.find((s) => s.frame.type === 'task_result' && s.frame.inferenceId === id)
      const unloaded = said.find((s) => s.frame.type === 'model_status' && s.frame.status === 'unloaded')
      assert.ok(draining && result && unloaded, JSON.stringify(said.map((s) => s.frame.type)))
      assert.equal(result.frame.success, false)
      assert.ok(draining.t <= result.t && result.t <= unloaded.t, 'the result comes between the drain and the unload')
      assert.ok(unloaded.t - draining.t < drainLimitMs(SCALE) + scaledMs(SCALE, SETTLE_SEC) + SLACK_MS)
      assert.ok(took >= scaledMs(SCALE, SETTLE_SEC), `stop took ${took} ms`)
      assert.deepEqual(enginesOn(client, port), [])
      assert.equal(said.at(-1).frame.type, 'deregister')
    } finally {
      setLlamaKnobs(client.paths, {})
    }
  })
})

describe('the drain limit of stop_node with a task stuck in the engine', () => {
  // Small enough that the drain limit passes well before the chat request's
  // own limit (at least one whole second) gives up on the task.
  const SCALE = 0.01
  let sim
  let client
  let road

  before(async () => {
    ({ sim, client } = await startNodeClient(SCALE))
    road = await walkRoad(client, sim)
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
  })

  test('stop_node returns after the limit, the margin and the pause, and stops the engine under the task', async (t) => {
    if (!road) return t.skip('the node did not join')
    const drainMs = drainLimitMs(SCALE)
    const settleMs = scaledMs(SCALE, SETTLE_SEC)
    assert.ok(drainMs + settleMs < engineLimitMs(SCALE))
    const port = portOf(road.status, CHAT_MODEL)
    setLlamaKnobs(client.paths, { hang: true })

    const mark = sim.record().length
    const { inferenceIds: [id] } = await sendTasks(sim, { count: 1 })
    await waitInEngine(client, port)
    const started = Date.now()
    assert.equal(await call(client, 'stop_node'), null)
    const took = Date.now() - started
    t.diagnostic(`stop_node took ${took} ms (drain limit ${drainMs} ms + pause ${settleMs} ms)`)
    await waitClosed(sim)

    assert.ok(took >= drainMs + settleMs, `stop took ${took} ms, less than ${drainMs + settleMs} ms`)
    assert.ok(took < drainMs + settleMs + SLACK_MS, `stop took ${took} ms`)
    const said = saidSince(sim, mark)
    const draining = said.find((s) => s.frame.type === 'heartbeat' && s.frame.draining)
    const unloadedAt = said.findIndex((s) => s.frame.type === 'model_status' && s.frame.status === 'unloaded')
    assert.ok(draining && unloadedAt >= 0, JSON.stringify(said.map((s) => s.frame.type)))
    // A few ms of the platform's clock may differ from the client's.
    assert.ok(said[unloadedAt].t - draining.t >= drainMs - 50,
      `unloaded ${said[unloadedAt].t - draining.t} ms after draining`)
    // The engine was stopped with the task still in it: no result before
    // the unload (one may follow, failed, when the engine goes).
    const resultAt = said.findIndex((s) => s.frame.type === 'task_result' && s.frame.inferenceId === id)
    assert.ok(resultAt < 0 || resultAt > unloadedAt, 'the task ended before the unload')
    if (resultAt >= 0) assert.equal(said[resultAt].frame.success, false)
    // The task fails when its engine goes, on its own thread, while the stop
    // takes the node offline: its result may be queued by a sender taken
    // just before the deregister and then follow it. Nothing else may.
    const deregisterAt = said.findIndex((s) => s.frame.type === 'deregister')
    assert.ok(deregisterAt > unloadedAt, JSON.stringify(said.map((s) => s.frame.type)))
    const following = said.slice(deregisterAt + 1).map((s) => s.frame)
    assert.ok(following.every((f) => f.type === 'task_result' && f.inferenceId === id && f.success === false),
      `after the deregister: ${JSON.stringify(following)}`)
    assert.deepEqual(enginesOn(client, port), [])

    const status = await call(client, 'get_node_status')
    assert.equal(status.ws_status, 'disconnected')
    assert.deepEqual(status.loaded_engines, [])
  })
})

describe('two stops that overlap', () => {
  const SCALE = 0.05
  // Each pair in a few rounds: the loss depends on which task the scheduler
  // runs first, so one round alone may pass on a faulty client.
  const ROUNDS = 3
  let sim
  let client
  let prepared

  before(async () => {
    ({ sim, client } = await startNodeClient(SCALE))
    prepared = await prepareNode(client)
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
  })

  // The ids of the tasks the simulator sent from `mark` on.
  const sentSince = (mark) => sim.record().slice(mark)
    .filter((e) => e.kind === 'ws-out' && e.frame?.type === 'task').map((e) => e.frame.inferenceId)

  async function tripBreaker(mark) {
    // The restart's engine answers only after a while, so the stops meet it.
    setLlamaKnobs(client.paths, { chat_status: 503, ready_delay_ms: 1500 })
    await sendTasks(sim, { count: 3 })
    await until(() => ({
      done: saidSince(sim, mark).some((s) => s.frame.type === 'client_error_report' && s.frame.errorType === 'engine_breaker'),
      value: null,
    }), { timeoutMs: 20000, intervalMs: 5, what: 'the breaker trip' })
  }

  const pairs = [['stop_node', 'stop_node'], ['stop_node', 'logout'], ['logout', 'logout']]
  for (const breaker of [false, true]) {
    for (const [first, second] of pairs) {
      test(`${first} and ${second} 600 ms apart${breaker ? ' during a breaker restart' : ''}: every task has one result, before the one deregister`, async (t) => {
        if (!prepared) return t.skip('the steps before the load failed')
        for (let round = 0; round < ROUNDS; round++) {
          if (!(await call(client, 'is_logged_in'))) await smsLogin(client)
          await unloadedAll(client)
          setLlamaKnobs(client.paths, {})
          const status = await joinNode(client, sim, prepared.row)
          const port = portOf(status, CHAT_MODEL)
          const mark = sim.record().length
          if (breaker) await tripBreaker(mark)
          // Slow answers: with a gate of one the tasks queue behind it. The
          // breaker's new engine keeps loading a while, so the stops meet the restart.
          setLlamaKnobs(client.paths, { tokens: 20, token_delay_ms: 40, ...(breaker ? { ready_delay_ms: 1500 } : {}) })
          rmSync(llamaStatsFile(client.paths, port), { force: true })  // an earlier engine's on this port
          await sendTasks(sim, { count: 4 })
          if (!breaker) await waitInEngine(client, port)
          const firstStop = client.invoke(first)
          await sleep(100)
          // Two more while the node drains.
          await sendTasks(sim, { count: 2 }).catch(() => {})
          await sleep(500)
          const secondStop = client.invoke(second)
          const answers = await Promise.all([firstStop, secondStop])
          assert.deepEqual(answers.map((a) => a.ok), [true, true], JSON.stringify(answers))
          await waitClosed(sim)
          await sleep(500)  // a late result would arrive now

          const said = saidSince(sim, mark).map((s) => s.frame)
          const deregisterAt = said.findIndex((f) => f.type === 'deregister')
          assert.ok(deregisterAt >= 0, `round ${round}: no deregister`)
          assert.equal(said.filter((f) => f.type === 'deregister').length, 1, `round ${round}: one deregister`)
          const ids = sentSince(mark)
          for (const id of ids) {
            const at = said.flatMap((f, i) => (f.type === 'task_result' && f.inferenceId === id ? [i] : []))
            assert.equal(at.length, 1, `round ${round}: one result for ${id}; said ${JSON.stringify(said.map((f) => f.type))}`)
            assert.ok(at[0] < deregisterAt, `round ${round}: the result of ${id} came after the deregister`)
          }
          assert.deepEqual(processesUnder(client.paths.home), [], `round ${round}: no engine left`)
        }
      })
    }
  }
})
