// The node under a flood and across a lost connection: cancels of tasks that
// never come keep the memory bounded, and a result finished while the node
// was disconnected is held, not logged as sent, and goes out after the next
// register.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { buildDir } from './lib/client.mjs'
import { writeKnobs } from './lib/fake-engine-files.mjs'
import { nodeHost, withLoggedInHost } from './lib/node-host.mjs'
import { simControl } from '../../tools/demo/road.mjs'

const fakeLlama = join(buildDir, 'tools/fake-engines/llama-server')
const skip = existsSync(nodeHost) && existsSync(fakeLlama) ? false : `not built: ${nodeHost} or ${fakeLlama}`
const MODEL = 'sim-chat-q4'
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Resident memory in MB. ASan keeps freed memory in quarantine, which would
// count every parsed frame; the host runs with a small one.
const rssMb = (pid) => Number(/VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024
const asanOptions = () => [process.env.ASAN_OPTIONS, 'quarantine_size_mb=1:thread_local_quarantine_size_kb=64']
  .filter(Boolean).join(':')

describe('node resilience', { skip }, () => {
  let sim
  before(async () => { sim = await startSimulator({ port: 0, prebuildPackages: false }) })
  after(async () => { await sim?.close() })

  const wsIn = (type) => sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === type).map((e) => e.frame)

  async function withHost(options, body) {
    await simControl(sim, '/reset', {})
    await withLoggedInHost(sim, options, async (host) => {
      await host.waitFor(() => wsIn('heartbeat').length, 'the first heartbeat', 20000)
      await body(host)
    })
  }

  test('300,000 cancels of unknown tasks keep the resident memory within 16 MB', async () => {
    await withHost({ env: { ASAN_OPTIONS: asanOptions() } }, async (host) => {
      const send = (id) => sim.state.nodeSocket.broadcast({ type: 'task_cancel', inferenceId: id })
      const flood = async (from, to) => {
        for (let i = from; i < to; i++) {
          send(`cancel-${String(i).padStart(7, '0')}-${'x'.repeat(24)}`)
          if (i % 2000 === 0) await sleep(1)
        }
      }
      // Scans on from where it stopped: the host prints hundreds of thousands of lines.
      let scanned = 0
      const handled = (id) => host.waitFor(() => {
        for (; scanned < host.lines.length; scanned++) {
          if (host.lines[scanned].includes(`TASK_CANCEL: inference_id=${id}`)) return true
        }
        return false
      }, `the cancel ${id}`, 240000)

      // A first share warms the allocator and the log, so the start is a fair one.
      await flood(0, 20000)
      send('warm')
      await handled('warm')
      const start = rssMb(host.proc.pid)
      await flood(20000, 300000)
      send('last')
      await handled('last')
      const end = rssMb(host.proc.pid)
      assert.ok(end - start <= 16, `RSS grew from ${start.toFixed(1)} to ${end.toFixed(1)} MB`)
      host.lines.length = 0
    })
  })

  // A llama instance of `np` slots on the fake, which reads its knobs and logs its requests in the home.
  const llamaEngine = (knobs, np = 2) => (home) => {
    const modelFile = join(home, `${MODEL}.gguf`)
    writeFileSync(modelFile, 'GGUF')
    const control = join(home, 'fake-llama.json')
    writeKnobs(control, knobs)
    return {
      args: ['--llama-engine', MODEL, fakeLlama, modelFile, String(np), '40', '20'],
      env: { FAKE_LLAMA_CONTROL: control, FAKE_LLAMA_REQUEST_LOG: join(home, 'fake-requests.jsonl') },
    }
  }

  test('11,000 queued tasks each cancelled at once all end cancelled, without engine requests, within a minute', async (t) => {
    const count = 11000
    let home
    // One slot, held by a slow task until every other has queued behind it with its cancel.
    const prepare = (h) => { home = h; return llamaEngine({ token_delay_ms: 500, tokens: 100 }, 1)(h) }
    await withHost({ env: { ASAN_OPTIONS: asanOptions() }, prepare }, async (host) => {
      const results = new Map()
      // Each round's peak, read while its queue stands: the reading at a
      // round's end depends on what the allocator has handed back by then.
      const round = async () => {
        let peak = rssMb(host.proc.pid)
        const sample = () => { peak = Math.max(peak, rssMb(host.proc.pid)) }
        const started = Date.now()
        const [blocker] = (await simControl(sim, '/tasks', { model: MODEL })).inferenceIds
        await host.waitFor(() => wsIn('token_stream').some((f) => f.inferenceId === blocker), 'the first task streaming')
        const ids = [blocker]
        for (let sent = 0; sent < count; sent += 5500) {
          ids.push(...(await simControl(sim, '/tasks', { model: MODEL, count: 5500, cancelRatio: 1 })).inferenceIds)
        }
        await simControl(sim, '/ws/send', { frame: { type: 'task_cancel', inferenceId: blocker } })
        await host.waitFor(() => {
          sample()
          for (const f of wsIn('task_result')) results.set(f.inferenceId, f)
          return ids.every((id) => results.has(id))
        }, `${ids.length} results`, 60000)
        sample()
        const elapsed = Date.now() - started
        assert.ok(elapsed < 60000, `answered in ${elapsed} ms`)
        const outcomes = {}
        for (const id of ids) {
          const text = results.get(id).success ? 'success' : results.get(id).errorMessage
          outcomes[text] = (outcomes[text] ?? 0) + 1
        }
        assert.deepEqual(outcomes, { 'task cancelled': ids.length })
        return peak
      }

      // The queue itself costs memory while it stands (about 6 kB a task
      // under the sanitizer); a second queue of as many reuses it.
      const start = rssMb(host.proc.pid)
      const first = await round()
      const second = await round()
      t.diagnostic(`RSS ${start.toFixed(1)} → peaks ${first.toFixed(1)} → ${second.toFixed(1)} MB`)
      assert.ok(first - start <= 128, `RSS grew from ${start.toFixed(1)} to ${first.toFixed(1)} MB`)
      assert.ok(second - first <= 16, `RSS grew from ${first.toFixed(1)} to ${second.toFixed(1)} MB in the second round`)
      const log = join(home, 'fake-requests.jsonl')
      const requests = readFileSync(log, 'utf8').trim().split('\n').filter((l) => JSON.parse(l).path === '/v1/chat/completions')
      assert.equal(requests.length, 2, 'only the first task of each round reached the engine')
      host.lines.length = 0
    })
  })

  test('a result finished while disconnected is held, not logged as sent, and goes out once after the next register', async () => {
    await withHost({ prepare: llamaEngine({ token_delay_ms: 150 }) }, async (host) => {
      // The next reconnects are refused, so the node stays away while the task ends.
      await simControl(sim, '/script', { endpoint: '/ws/node', replies: [{ status: 503 }, { status: 503 }] })
      const [id] = (await simControl(sim, '/tasks', { model: MODEL, count: 1 })).inferenceIds
      await host.waitFor(() => sim.record().some((e) => e.kind === 'ws-in' && e.frame?.type === 'token_stream' && e.frame.inferenceId === id),
        'the first streamed token')
      await simControl(sim, '/ws/close', { code: 1001, reason: 'going away' })

      const line = await host.waitFor(() => host.logs(`inference_id=${id}`).find((l) => l.includes('TASK_RESULT')),
        'the result line', 20000)
      assert.match(line, /TASK_RESULT held until the node registers again/, line)
      assert.equal(host.logs(`TASK_RESULT sent: inference_id=${id}`).length, 0)
      // Two refused reconnects: back after 5 + 10 + 20 s.
      await host.waitFor(() => wsIn('task_result').some((f) => f.inferenceId === id), 'the result after the reconnect', 60000)
      await sleep(300)
      assert.equal(wsIn('task_result').filter((f) => f.inferenceId === id).length, 1, 'the platform got it once')
      assert.equal(host.logs('TASK_RESULT dropped').length, 0)
    })
  })
})
