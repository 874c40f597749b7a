// The node after the platform evicts it, through the real client: the page is
// told, the engine is repaired by the eviction code and the node registers
// again, up to six times with growing pauses; the platform's probe verdicts
// reach the page. The simulator sends the notices and answers (or ignores)
// the registers by script.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { portArgument, processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import {
  CHAT_MODEL, call, joinNode, prepareNode, sendTasks, simControl, until, waitAnswered,
} from '../../tools/demo/road.mjs'

const SCALE = 0.01
// Unscaled, as the node counts them: the wait for an acknowledgement and the
// pauses after attempts 1 to 5.
const ACK_WAIT_SEC = 90
const PAUSES_SEC = [30, 60, 300, 900, 1800]
const SANITIZED = process.env.VELMORASTIC_SANITIZED === '1'
const SLACK_MS = SANITIZED ? 3000 : 1500

const log = (client) => (existsSync(client.paths.log) ? readFileSync(client.paths.log, 'utf8') : '')
const logCount = (client, text) => log(client).split(text).length - 1

function waitLogCount(client, text, count, timeoutMs = 30000) {
  return until(() => ({ done: logCount(client, text) >= count, value: logCount(client, text) }),
    { timeoutMs, intervalMs: 20, what: `${count} × the log line ${JSON.stringify(text)}` })
}

const eventsSince = (client, from, name) => client.bridge.events.slice(from).filter((e) => e.name === name).map((e) => e.payload)

function waitEvent(client, from, name, timeoutMs = 30000) {
  return until(() => {
    const found = eventsSince(client, from, name)
    return { done: found.length > 0, value: found[0] }
  }, { timeoutMs, intervalMs: 20, what: `the event ${name}` })
}

// What the node said and heard from record index `from` on.
const wsSince = (sim, from, kind, type) =>
  sim.record().slice(from).filter((e) => e.kind === kind && e.frame?.type === type)

const enginePids = (client, port) => processesUnder(client.paths.home).filter((p) => portArgument(p) === port).map((p) => p.pid)

async function platformStatus(sim, nodeId) {
  return (await simControl(sim, '/nodes')).find((n) => n.nodeId === nodeId)?.status
}

// Online again, and the replay of the loaded model that follows the
// acceptance is in, so the next test starts from a quiet node.
async function waitOnline(sim, nodeId) {
  await until(async () => {
    const status = await platformStatus(sim, nodeId)
    return { done: status === 'online', value: status }
  }, { timeoutMs: 20000, intervalMs: 50, what: 'the node online on the platform' })
  await until(() => {
    const record = sim.record()
    const accepted = record.findLastIndex((e) => e.kind === 'ws-out' && e.frame?.type === 'register_ack' && e.frame.success)
    const replayed = record.slice(accepted).some((e) => e.kind === 'ws-in' && e.frame?.type === 'model_status' && e.frame.status === 'loaded')
    return { done: replayed, value: accepted }
  }, { timeoutMs: 20000, intervalMs: 50, what: 'the replay after the acceptance' })
}

// Marks where the record, the events and the log stood before a step.
function marks(sim, client) {
  return { record: sim.record().length, events: client.bridge.events.length }
}

describe('node recovery after an eviction', () => {
  let sim
  let client
  let nodeId
  let port
  let ready = false

  before(async () => {
    ;({ sim, client } = await startSimAndClient({
      settings: { remoteConfig: { inference: { totalSec: 5 } } },
      timeScale: SCALE,
      uiLineTimeoutMs: SANITIZED ? 60000 : 20000,
    }))
    // The verdicts of this suite are the ones it sends itself: the platform's
    // own check of each replayed load would add to them.
    await simControl(sim, '/ws/probe-verdict', { verdict: 'none' })
    const prepared = await prepareNode(client)
    const status = await joinNode(client, sim, prepared.row)
    nodeId = status.node_id
    port = status.loaded_engines.find((r) => r.model === CHAT_MODEL).port
    ready = true
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
  })

  test('PROBE_FAILED: the page is told, the llama engine restarts, the node registers and serves again', async (t) => {
    if (!ready) return t.skip('the node did not come up')
    const [before] = enginePids(client, port)
    assert.ok(before, 'the engine runs')
    const m = marks(sim, client)
    const successes = logCount(client, 'recovery succeeded at attempt 1')
    await simControl(sim, '/ws/evict', { code: 'PROBE_FAILED', detail: '3 of 3 probes empty', message: '探测失败' })

    assert.deepEqual(await waitEvent(client, m.events, 'node-evicted'),
      { code: 'PROBE_FAILED', detail: '3 of 3 probes empty', message: '探测失败' })
    assert.deepEqual(await waitEvent(client, m.events, 'recovery-progress'), { attempt: 1, max: 6 })
    await waitLogCount(client, 'recovery succeeded at attempt 1', successes + 1)
    await waitLogCount(client, `NODE_EVICTED: code=PROBE_FAILED detail=3 of 3 probes empty message=探测失败`, 1)
    await waitLogCount(client, 'recovery attempt 1: restarting engine, code=PROBE_FAILED', 1)

    const [after] = enginePids(client, port)
    assert.ok(after && after !== before, `a new engine process on port ${port}: ${before} → ${after}`)
    assert.equal(wsSince(sim, m.record, 'ws-in', 'register').length, 1)
    assert.equal(wsSince(sim, m.record, 'ws-out', 'register_ack').at(-1).frame.success, true)
    await waitOnline(sim, nodeId)
    assert.deepEqual(eventsSince(client, m.events, 'recovery-failed'), [])
    const status = await call(client, 'get_node_status')
    assert.equal(status.node_id, nodeId)
    assert.equal(status.ws_status, 'connected')

    const { inferenceIds } = await sendTasks(sim, { count: 2 })
    await waitAnswered(sim, inferenceIds)
    const results = sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result' &&
      inferenceIds.includes(e.frame.inferenceId))
    assert.deepEqual(results.map((e) => e.frame.success), [true, true])
  })

  test('no acknowledgement at all: six attempts with the pauses in order, then recovery-failed; retry_register still works', async (t) => {
    if (!ready) return t.skip('the node did not come up')
    await simControl(sim, '/ws/policy', { register: 'silent', times: 6 })
    const m = marks(sim, client)
    await simControl(sim, '/ws/evict', { code: 'NOT_LISTED', message: '测试' })
    const budgetMs = (6 * ACK_WAIT_SEC + PAUSES_SEC.reduce((a, b) => a + b)) * 1000 * SCALE
    const failed = await waitEvent(client, m.events, 'recovery-failed', budgetMs + 30000)
    assert.deepEqual(failed, { message: '自动恢复未成功，需手动处理' })

    assert.deepEqual(eventsSince(client, m.events, 'recovery-progress'),
      [1, 2, 3, 4, 5, 6].map((attempt) => ({ attempt, max: 6 })))
    const registers = wsSince(sim, m.record, 'ws-in', 'register').map((e) => e.t)
    assert.equal(registers.length, 6)
    // Between two registers: the wait for the acknowledgement, then the pause.
    const gaps = registers.slice(1).map((t, i) => t - registers[i])
    gaps.forEach((gap, i) => {
      const want = (ACK_WAIT_SEC + PAUSES_SEC[i]) * 1000 * SCALE
      assert.ok(gap >= want - 50 && gap <= want + SLACK_MS, `gap ${i + 1}: ${gap} ms, expected about ${want} ms (${gaps})`)
    })
    assert.equal(logCount(client, 'no ack in 90s, treating as failed attempt'), 6)
    await waitLogCount(client, 'recovery exhausted after 6 attempts, code=NOT_LISTED', 1)
    assert.equal(await platformStatus(sim, nodeId), 'evicted')

    // The user's retry registers again (the platform accepts by now).
    assert.equal(await call(client, 'retry_register'), null)
    await waitOnline(sim, nodeId)
  })

  test('CTX_TOO_SMALL ends the recovery after its first attempt with the terminal text', async (t) => {
    if (!ready) return t.skip('the node did not come up')
    await simControl(sim, '/ws/policy', { register: 'reject', code: 'CTX_TOO_SMALL', message: '上下文不足', times: 1 })
    const m = marks(sim, client)
    await simControl(sim, '/ws/evict', { code: 'PROBE_EMPTY' })
    assert.deepEqual(await waitEvent(client, m.events, 'recovery-failed'), { message: '自动恢复未成功：需升级客户端/引擎后重试' })
    await waitLogCount(client, 'recovery terminal at attempt 1: code=CTX_TOO_SMALL', 1)
    // Past the first pause: nothing more.
    await new Promise((r) => setTimeout(r, PAUSES_SEC[0] * 1000 * SCALE + 500))
    assert.deepEqual(eventsSince(client, m.events, 'recovery-progress'), [{ attempt: 1, max: 6 }])
    assert.equal(wsSince(sim, m.record, 'ws-in', 'register').length, 1)
    assert.equal(await call(client, 'retry_register'), null)
    await waitOnline(sim, nodeId)
  })

  test('ADMIN_FORCE_OFFLINE re-examines: the llama engine is hard restarted and reported loaded before the register', async (t) => {
    if (!ready) return t.skip('the node did not come up')
    const [before] = enginePids(client, port)
    const m = marks(sim, client)
    const successes = logCount(client, 'recovery succeeded at attempt 1')
    await simControl(sim, '/ws/evict', { code: 'ADMIN_FORCE_OFFLINE', message: '管理员下线' })
    await waitLogCount(client, 'recovery succeeded at attempt 1', successes + 1)
    await waitLogCount(client, `admin force offline: hard restarting llama instance, model=${CHAT_MODEL}`, 1)
    const [after] = enginePids(client, port)
    assert.ok(after && after !== before, `a new engine process on port ${port}: ${before} → ${after}`)
    // From the eviction on (a replay of the test before may still come in just before it).
    const record = sim.record().slice(m.record)
    const evictedAt = record.findIndex((e) => e.kind === 'ws-out' && e.frame?.type === 'node_evicted')
    const said = record.slice(evictedAt).filter((e) => e.kind === 'ws-in' && ['model_status', 'register'].includes(e.frame?.type))
      .map((e) => e.frame.type === 'register' ? 'register' : `${e.frame.type} ${e.frame.status}`)
    assert.deepEqual(said.slice(0, 2), ['model_status loaded', 'register'])
    await waitOnline(sim, nodeId)
  })

  test('a second eviction while a recovery runs is logged and ignored', async (t) => {
    if (!ready) return t.skip('the node did not come up')
    const busy = { register: 'reject', code: 'BUSY' }
    await simControl(sim, '/ws/policy', { answers: [busy, busy] })
    const m = marks(sim, client)
    const successes = logCount(client, 'recovery succeeded at attempt 3')
    await simControl(sim, '/ws/evict', { code: 'FIRST' })
    await waitLogCount(client, 'recovery attempt 1 rejected: code=BUSY', 1)
    await simControl(sim, '/ws/evict', { code: 'SECOND' })
    await waitLogCount(client, 'recovery already running, duplicate node_evicted ignored, code=SECOND', 1)
    await waitLogCount(client, 'recovery succeeded at attempt 3', successes + 1)
    // Events reach the page over the bridge, behind the log line on a loaded machine.
    await until(() => {
      const progress = eventsSince(client, m.events, 'recovery-progress').length
      return { done: progress >= 3, value: progress }
    }, { timeoutMs: 10000, intervalMs: 20, what: 'the progress events of three attempts' })
    assert.equal(eventsSince(client, m.events, 'node-evicted').length, 2)
    assert.deepEqual(eventsSince(client, m.events, 'recovery-progress').map((p) => p.attempt), [1, 2, 3])
    assert.equal(logCount(client, 'node recovery started, evictCode=SECOND'), 0)
    await waitOnline(sim, nodeId)
  })

  test('an acknowledgement sent in the same turn as the register is never missed (50 evictions)', async (t) => {
    if (!ready) return t.skip('the node did not come up')
    const m = marks(sim, client)
    const misses = logCount(client, 'no ack in 90s')
    const successes = logCount(client, 'recovery succeeded at attempt 1')
    for (let i = 1; i <= 50; i++) {
      await simControl(sim, '/ws/evict', { code: 'FAST' })
      await waitLogCount(client, 'recovery succeeded at attempt 1', successes + i, 10000)
    }
    assert.equal(logCount(client, 'no ack in 90s'), misses)
    // Events reach the page over the bridge, behind the log line on a loaded machine.
    await until(() => {
      const progress = eventsSince(client, m.events, 'recovery-progress').length
      return { done: progress >= 50, value: progress }
    }, { timeoutMs: 10000, intervalMs: 20, what: 'the progress events of 50 recoveries' })
    assert.equal(eventsSince(client, m.events, 'recovery-progress').length, 50)
    const registers = wsSince(sim, m.record, 'ws-in', 'register')
    const acks = wsSince(sim, m.record, 'ws-out', 'register_ack')
    assert.equal(registers.length, 50)
    assert.equal(acks.length, 50)
    // The simulator answers in the turn it reads the register: its ack is the
    // record's next entry (the milliseconds between them depend on the machine's load).
    const record = sim.record().slice(m.record)
    const late = record.flatMap((e, i) => {
      if (e.kind !== 'ws-in' || e.frame?.type !== 'register') return []
      const next = record[i + 1]
      return next?.kind === 'ws-out' && next.frame?.type === 'register_ack' && next.conn === e.conn ? [] : [i]
    })
    assert.deepEqual(late, [], 'registers whose ack was not the next thing the simulator did')
    // Each acceptance replays the model; those reports are in before the next test.
    await until(() => {
      const loaded = wsSince(sim, m.record, 'ws-in', 'model_status').filter((e) => e.frame.status === 'loaded').length
      return { done: loaded >= 50, value: loaded }
    }, { timeoutMs: 20000, intervalMs: 50, what: 'the replays of 50 acceptances' })
  })

  test('model_probe_ack reaches the page with its five keys; passed "true" as a string counts as false', async (t) => {
    if (!ready) return t.skip('the node did not come up')
    const m = marks(sim, client)
    await simControl(sim, '/ws/probe-ack', { model: CHAT_MODEL, passed: false, code: 'PROBE_SLOW', message: '首字过慢', detail: 'ttft=9s' })
    await simControl(sim, '/ws/probe-ack', { model: CHAT_MODEL, passed: 'true' })
    const acks = await until(() => {
      const found = eventsSince(client, m.events, 'model-probe-ack')
      return { done: found.length === 2, value: found }
    }, { timeoutMs: 10000, intervalMs: 20, what: 'two model-probe-ack events' })
    assert.deepEqual(acks, [
      { code: 'PROBE_SLOW', detail: 'ttft=9s', message: '首字过慢', model: CHAT_MODEL, passed: false },
      { code: '', detail: '', message: '', model: CHAT_MODEL, passed: false },
    ])
    await waitLogCount(client, `MODEL_PROBE_ACK: model=${CHAT_MODEL} passed=false code=PROBE_SLOW detail=ttft=9s`, 1)
    // Nothing changes in the node.
    assert.deepEqual(wsSince(sim, m.record, 'ws-in', 'model_status'), [])
    assert.equal((await call(client, 'get_node_status')).loaded_engines.length, 1)
  })

  test('stop_node during a pause ends the recovery silently; no attempt follows', async (t) => {
    if (!ready) return t.skip('the node did not come up')
    // Three rejections: the pause after the third is the first long one.
    const busy = { register: 'reject', code: 'BUSY' }
    await simControl(sim, '/ws/policy', { answers: [busy, busy, busy] })
    const m = marks(sim, client)
    const fourths = logCount(client, 'recovery attempt 4')
    await simControl(sim, '/ws/evict', { code: 'STOP_ME' })
    await waitLogCount(client, 'recovery attempt 3 rejected: code=BUSY', 1)
    assert.equal(await call(client, 'stop_node'), null)
    await waitLogCount(client, 'recovery aborted: 已停止共享，自动恢复退出', 1)
    await waitLogCount(client, 'recovery loop aborted by node offline', 1)
    await new Promise((r) => setTimeout(r, PAUSES_SEC[2] * 1000 * SCALE + 1000))
    assert.equal(logCount(client, 'recovery attempt 4'), fourths)
    assert.deepEqual(eventsSince(client, m.events, 'recovery-failed'), [])
    assert.equal(eventsSince(client, m.events, 'recovery-progress').length, 3)
  })
})
