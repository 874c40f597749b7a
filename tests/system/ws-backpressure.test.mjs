// The node WebSocket under load, through the real client: token frames that
// the platform reads more slowly than the engine streams them, and a
// stop_node while the outbound queue is full. Every task result and report
// queued before the deregister must reach the platform; token frames still
// waiting at the close may go.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync, renameSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startClient } from './lib/client.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { CHAT_MODEL, call, joinNode, prepareNode, roadProblems, simControl, until } from '../../tools/demo/road.mjs'

const TASKS = 4
const TOKENS = 20000
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

describe('node WebSocket under back-pressure', () => {
  let sim
  let client
  let knobs

  before(async () => {
    sim = await startSimulator({ port: 0 })
    client = await startClient({
      env: {
        VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sim.ws, VELMORASTIC_TIME_SCALE: '0.05',
        FAKE_LLAMA_CONTROL: join(process.env.TMPDIR ?? '/tmp', `velmorastic-bp-knobs-${process.pid}.json`),
      },
    })
    knobs = client.env.FAKE_LLAMA_CONTROL
    writeFileSync(`${knobs}.tmp`, JSON.stringify({ tokens: TOKENS, token_delay_ms: 0 }))
    renameSync(`${knobs}.tmp`, knobs)
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
  })

  test('a stop_node under a full outbound queue still delivers every result queued before the deregister', async () => {
    const prepared = await prepareNode(client)
    await joinNode(client, sim, prepared.row)
    const tokenFrames = () => sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === 'token_stream').length

    const sent = await simControl(sim, '/tasks', { count: TASKS, model: CHAT_MODEL, mode: 'chat', fields: { maxTokens: TOKENS } })
    await until(async () => ({ done: tokenFrames() > 100, value: tokenFrames() }), { timeoutMs: 20000, what: 'the first token frames' })
    // The platform falls behind: the client's socket fills, then its queue.
    await simControl(sim, '/ws/stall', { ms: 1500 })
    await sleep(800)
    await call(client, 'stop_node')

    const said = () => sim.record().filter((e) => e.kind === 'ws-in' && e.frame).map((e) => e.frame)
    await until(async () => ({ done: said().some((f) => f.type === 'deregister'), value: said().length }),
      { timeoutMs: 30000, what: 'the deregister' })
    const results = said().filter((f) => f.type === 'task_result')
    assert.deepEqual(results.map((r) => r.inferenceId).sort(), [...sent.inferenceIds].sort(), 'one result per task')
    assert.deepEqual(await roadProblems(sim), [])
    const log = readFileSync(client.paths.log, 'utf8')
    assert.ok(!log.includes('TASK_RESULT dropped'), 'no result was dropped')
  })
})
