// The node WebSocket under load, through the real client: token frames that
// the platform reads more slowly than the engine streams them, and a
// stop_node while the outbound queue is full. Every task result and report
// queued before the deregister must reach the platform; token frames still
// waiting at the close may go.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { writeKnobs } from './lib/fake-engine-files.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { CHAT_MODEL, call, joinNode, prepareNode, roadProblems, simControl, until } from '../../tools/demo/road.mjs'

const TASKS = 32
const TOKENS = 4000
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

describe('node WebSocket under back-pressure', () => {
  let sim
  let client
  let knobs
  let scratch

  before(async () => {
    // A GPU (a stand-in nvidia-smi) and a profile that run 16 streams at once.
    scratch = join(process.env.TMPDIR ?? '/tmp', `velmorastic-bp-${process.pid}`)
    mkdirSync(join(scratch, 'bin'), { recursive: true })
    writeFileSync(join(scratch, 'bin', 'nvidia-smi'), `#!/bin/sh
case "$1" in
  --query-gpu=*) echo "NVIDIA Sim RTX, 24000, 22000" ;;
  *) echo "| NVIDIA-SMI 550.54    Driver Version: 550.54    CUDA Version: 12.4 |" ;;
esac
`)
    chmodSync(join(scratch, 'bin', 'nvidia-smi'), 0o755)
    ;({ sim, client } = await startSimAndClient({
      settings: {
        concurrencyProfile: { idle: { vramRatio: 0.15, modeCap: 16, bandwidthGain: 100 } },
        launchConfig: { [CHAT_MODEL]: { ctxPerRequest: 4096 } },
      },
      timeScale: 0.05,
      env: { PATH: `${join(scratch, 'bin')}:${process.env.PATH}`, FAKE_LLAMA_CONTROL: join(scratch, 'fake-llama.json') },
    }))
    knobs = client.env.FAKE_LLAMA_CONTROL
    writeKnobs(knobs, { tokens: TOKENS, token_delay_ms: 0 })
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
    if (scratch) rmSync(scratch, { recursive: true, force: true })
  })

  test('a stop_node under a full outbound queue still delivers every result queued before the deregister', async () => {
    const prepared = await prepareNode(client)
    await joinNode(client, sim, prepared.row)
    const tokenFrames = () => sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === 'token_stream').length

    const sent = await simControl(sim, '/tasks', { count: TASKS, model: CHAT_MODEL, mode: 'chat', fields: { maxTokens: TOKENS } })
    await until(async () => ({ done: tokenFrames() > 100, value: tokenFrames() }), { timeoutMs: 20000, what: 'the first token frames' })
    // The platform falls behind: the client's socket fills, then its queue,
    // and stays full through the whole stop. It reads again only once the
    // deregister is queued, well within the client's patience with a peer
    // that takes nothing.
    await simControl(sim, '/ws/stall', { ms: 60000 })
    await sleep(300)
    await call(client, 'stop_node')
    await simControl(sim, '/ws/resume', {})

    const said = () => sim.record().filter((e) => e.kind === 'ws-in' && e.frame).map((e) => e.frame)
    await until(async () => ({ done: said().some((f) => f.type === 'deregister'), value: said().length }),
      { timeoutMs: 30000, what: 'the deregister' })
    // What the client queued: its log says "TASK_RESULT sent" for each
    // result it handed to the connection (one that finds the connection
    // gone after the deregister says "dropped" instead).
    const log = readFileSync(client.paths.log, 'utf8')
    const queued = [...log.matchAll(/TASK_RESULT sent: inference_id=(\S+)/g)].map((m) => m[1]).sort()
    assert.ok(queued.length > 0, 'some task finished before the stop')
    const results = said().filter((f) => f.type === 'task_result')
    assert.deepEqual(results.map((r) => r.inferenceId).sort(), queued, 'every queued result reached the platform')
    assert.ok(sent.inferenceIds.length >= queued.length)
    // A task still waiting when the engine stopped ends after the
    // deregister: its result cannot be sent, and the log says so.
    const late = sent.inferenceIds.filter((id) => !queued.includes(id))
    const problems = (await roadProblems(sim)).filter((p) => !late.some((id) => p === `no task_result for ${id}`))
    assert.deepEqual(problems, [])
  })
})
