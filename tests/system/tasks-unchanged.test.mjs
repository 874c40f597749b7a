// Task execution against the simulator and the fake llama-server: the
// node-host program registers a llama instance whose engine is the fake,
// started as the instance's own child, and the simulator injects tasks and
// cancels over the node WebSocket.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readdirSync, readFileSync, readlinkSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { buildDir, clientPaths } from './lib/client.mjs'
import { llamaStats, writeKnobs } from './lib/fake-engine-files.mjs'
import { NodeHost, nodeHost } from './lib/node-host.mjs'
import { simControl } from '../../tools/demo/road.mjs'
import { loggedInHome, removeHome } from './lib/platform-login.mjs'

const fakeLlama = join(buildDir, 'tools/fake-engines/llama-server')
const skip = existsSync(nodeHost) && existsSync(fakeLlama) ? false : `not built: ${nodeHost} or ${fakeLlama}`
const MODEL = 'sim-chat-q4'
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// The pid of the fake engine the host started on `port`.
function enginePid(port) {
  for (const pid of readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      if (readlinkSync(`/proc/${pid}/exe`) !== fakeLlama) continue
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')
      if (argv[argv.indexOf('--port') + 1] === String(port)) return pid
    } catch {}
  }
  return null
}

// The access key the host handed to its engine on `port`, read from the engine's environment.
function engineKey(port) {
  const pid = enginePid(port)
  try {
    const entry = readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').find((e) => e.startsWith('LLAMA_API_KEY='))
    return entry?.slice('LLAMA_API_KEY='.length) ?? null
  } catch {
    return null
  }
}

const SUCCESS_KEYS = [
  'cachedTokens', 'completionTokens', 'content', 'inferenceId', 'predictedMs', 'promptMs', 'promptTokens', 'queueMs',
  'runConcurrency', 'success', 'totalMs', 'type',
]
const FAILURE_KEYS = [
  'cachedTokens', 'completionTokens', 'content', 'errorCode', 'errorMessage', 'inferenceId', 'promptTokens', 'queueMs',
  'success', 'totalMs', 'type',
]

describe('task execution', { skip }, () => {
  let sim
  before(async () => { sim = await startSimulator({ port: 0, prebuildPackages: false }) })
  after(async () => { await sim?.close() })

  const wsIn = (type, id) =>
    sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === type && (!id || e.frame.inferenceId === id)).map((e) => e.frame)
  const resultOf = (id) => wsIn('task_result', id)[0]
  const streamOf = (id) => wsIn('token_stream', id)

  // A node with one llama instance of `np` slots on the fake; knobs go to
  // the fake's side file, which it reads on every request.
  async function withEngine({ np = 4, env = {}, knobs = {}, settings } = {}, body) {
    await simControl(sim, '/reset', {})
    if (settings) await simControl(sim, '/settings', settings)
    const home = await loggedInHome(sim)
    const modelFile = join(home, `${MODEL}.gguf`)
    writeFileSync(modelFile, 'GGUF')
    const control = join(home, 'fake-llama.json')
    const setKnobs = (values) => writeKnobs(control, values)
    setKnobs({ token_delay_ms: 2, ...knobs })
    const requestLog = join(home, 'fake-requests.jsonl')
    const host = new NodeHost(home, sim, {
      args: ['--llama-engine', MODEL, fakeLlama, modelFile, String(np), String(20 * np), '20'],
      env: { FAKE_LLAMA_CONTROL: control, FAKE_LLAMA_REQUEST_LOG: requestLog, ...env },
    })
    try {
      const line = await host.waitFor(() => host.lines.find((l) => l.startsWith('llama ')), 'the engine start', 20000)
      const port = Number(line.split(' ')[2])
      await host.waitFor(() => wsIn('heartbeat').length, 'the first heartbeat')
      const chatRequests = () =>
        existsSync(requestLog)
          ? readFileSync(requestLog, 'utf8').trim().split('\n').map((l) => JSON.parse(l)).filter((r) => r.path === '/v1/chat/completions')
          : []
      const stats = () => llamaStats(clientPaths(home), port)
      await body({ host, port, setKnobs, chatRequests, stats })
    } finally {
      await host.stop()
      removeHome(home)
    }
  }

  const sendTasks = (spec) => simControl(sim, '/tasks', { model: MODEL, ...spec })
  const sendFrame = (frame) => simControl(sim, '/ws/send', { frame })
  const waitResults = (host, ids, ms = 15000) =>
    host.waitFor(() => ids.every((id) => resultOf(id)), `results of ${ids.length} tasks`, ms)

  test('a chat task streams its pieces, closes the stream and reports once; the body is the task in llama-server form', async () => {
    await withEngine({}, async ({ host, port, chatRequests }) => {
      const messages = [{ role: 'user', content: '你好' }]
      const minimal = { messages, topP: null, topK: null, repeatPenalty: null, enableThinking: null }
      const [small] = (await sendTasks({ fields: minimal })).inferenceIds
      const [full] = (await sendTasks({ fields: { messages } })).inferenceIds
      await waitResults(host, [small, full])

      // Both tasks run at once, so the engine may see them in either order.
      const bodies = chatRequests().map((r) => r.body).sort()
      assert.deepEqual(bodies, [
        '{"cache_prompt":true,"max_tokens":64,"messages":[{"content":"你好","role":"user"}],"model":"sim-chat-q4",' +
          '"n_keep":0,"stream":true,"temperature":0.7,"timings_per_token":false}',
        '{"cache_prompt":true,"chat_template_kwargs":{"enable_thinking":false},"max_tokens":64,' +
          '"messages":[{"content":"你好","role":"user"}],"model":"sim-chat-q4","n_keep":0,"repeat_penalty":1.1,' +
          '"stream":true,"temperature":0.7,"timings_per_token":false,"top_k":40,"top_p":0.9}',
      ].sort())

      // What the fake says to the same body read directly (with the engine's key, and
      // without the prompt cache the tasks have warmed): the same answer and counts.
      const key = engineKey(port)
      assert.match(key ?? '', /^[0-9a-f]{64}$/, 'the engine was started with a key')
      const unkeyed = await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
        method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ messages }),
      })
      assert.equal(unkeyed.status, 401)
      const direct = await fetch(`http://127.0.0.1:${port}/v1/chat/completions`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: `Bearer ${key}` },
        body: JSON.stringify({ messages, stream: false, cache_prompt: false }),
      }).then((r) => r.json())
      for (const id of [small, full]) {
        const stream = streamOf(id)
        assert.equal(stream.length, 17, 'sixteen tokens and the closing piece')
        stream.forEach((f, i) => assert.equal(f.index, i + 1))
        assert.ok(stream.slice(0, 16).every((f) => f.isLast === false && !('reasoning' in f) && f.token !== ''))
        assert.deepEqual(stream[16], { index: 17, inferenceId: id, isLast: true, token: '', type: 'token_stream' })

        assert.equal(wsIn('task_result', id).length, 1)
        const result = resultOf(id)
        assert.deepEqual(Object.keys(result), SUCCESS_KEYS)
        assert.equal(result.success, true)
        assert.equal(result.content, stream.slice(0, 16).map((f) => f.token).join(''))
        assert.equal(result.content, direct.choices[0].message.content)
        assert.equal(result.completionTokens, 16)
        assert.equal(result.promptTokens, direct.timings.prompt_n)
        assert.equal(result.cachedTokens, 0)
        assert.ok(result.predictedMs >= 16 * 2 - 1, `predictedMs ${result.predictedMs}`)
        assert.ok(result.totalMs >= result.predictedMs && result.totalMs >= result.queueMs)
        assert.ok(result.runConcurrency >= 1)
      }
      assert.deepEqual((await simControl(sim, '/check?strict=1')).problems, [])
    })
  })

  test('the gate admits two at a time: later tasks queue, every task reports once, also over 200 with cancels', async () => {
    await withEngine({ np: 2, knobs: { token_delay_ms: 15 } }, async ({ host, stats, setKnobs }) => {
      const { inferenceIds } = await sendTasks({ count: 5 })
      await waitResults(host, inferenceIds)
      assert.equal(stats().max_in_flight, 2)
      const results = inferenceIds.map(resultOf)
      assert.ok(results.every((r) => r.success), JSON.stringify(results))
      const queued = results.map((r) => r.queueMs).sort((a, b) => a - b)
      // Two start at once, two after one answer (16 tokens × 15 ms), the last after two.
      assert.ok(queued[1] < 100 && queued[2] >= 200 && queued[4] >= 400, `queueMs ${queued}`)

      setKnobs({ token_delay_ms: 1, tokens: 6 })
      const many = await sendTasks({ count: 200, cancelRatio: 0.3, cancelAfterMs: 5 })
      await waitResults(host, many.inferenceIds, 60000)
      const check = await simControl(sim, '/check?strict=1')
      assert.deepEqual(check.problems, [])
      // (The fake's own in-flight figure is no measure here: it counts a
      // cancelled stream until its next write fails.)
      const cancelled = many.cancelled.filter((id) => resultOf(id).errorMessage === 'task cancelled')
      assert.ok(cancelled.length > 0, 'some cancels reached their runs')
      for (const id of many.inferenceIds) {
        const r = resultOf(id)
        if (!r.success) assert.equal(r.errorMessage, 'task cancelled', id)
        if (!r.success) assert.ok(!streamOf(id).some((f) => f.isLast), `closing piece of cancelled ${id}`)
      }
    })
  })

  test('cancels mid-stream and ahead of the task; unloaded models and frames that do not read', async () => {
    await withEngine({ knobs: { token_delay_ms: 60 } }, async ({ host, chatRequests }) => {
      const [streaming] = (await sendTasks({})).inferenceIds
      await host.waitFor(() => streamOf(streaming).length >= 2, 'the first pieces')
      await sendFrame({ type: 'task_cancel', inferenceId: streaming })
      await waitResults(host, [streaming])
      const cancelled = resultOf(streaming)
      assert.equal(cancelled.errorMessage, 'task cancelled')
      assert.deepEqual(Object.keys(cancelled), FAILURE_KEYS)
      assert.ok(streamOf(streaming).length >= 2 && !streamOf(streaming).some((f) => f.isLast))

      await sendFrame({ type: 'task_cancel', inferenceId: 'early-1' })
      await sendTasks({ fields: { inferenceId: 'early-1' } })
      await waitResults(host, ['early-1'])
      assert.equal(resultOf('early-1').errorMessage, 'task cancelled')
      assert.equal(streamOf('early-1').length, 0)

      const [unloaded] = (await simControl(sim, '/tasks', { model: 'not-loaded', mode: 'chat' })).inferenceIds
      await waitResults(host, [unloaded])
      assert.equal(resultOf(unloaded).errorMessage, '模型 not-loaded 未加载或已卸载')
      assert.equal(resultOf(unloaded).queueMs, 0)

      await sendFrame({ type: 'task', inferenceMode: 'chat', inferenceId: 'bad-1', model: MODEL })
      await sendFrame({ type: 'task', inferenceMode: 'autoregressive', inferenceId: 7, model: MODEL })
      await waitResults(host, ['bad-1'])
      assert.match(resultOf('bad-1').errorMessage, /^TASK 解析失败: unknown variant `chat`/)
      assert.equal(resultOf('bad-1').errorCode, 50001)
      await host.waitFor(() => host.logs('TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: ').length, 'the warning')
      await sleep(200)
      const answered = wsIn('task_result').map((f) => f.inferenceId)
      assert.deepEqual(answered.sort(), [streaming, 'early-1', unloaded, 'bad-1'].sort())
      assert.equal(chatRequests().length, 1, 'a task cancelled before it came never reaches the engine')
    })
  })

  test('frames nested 100,000 deep: a task that names itself is answered, the others dropped; the node serves on', async () => {
    await withEngine({}, async ({ host }) => {
      const deep = (n) => '['.repeat(n) + ']'.repeat(n)
      const raw = (text) => simControl(sim, '/ws/send', { raw: text })
      const statuses = host.statuses()
      await raw(`{"type":"error","message":${deep(100000)}}`)
      await raw(`{"type":"task","inferenceMode":"autoregressive","inferenceId":"deep-1","model":"${MODEL}","messages":${deep(100000)}}`)
      await raw(`{"type":"task","inferenceMode":"autoregressive","model":"${MODEL}","messages":${deep(100000)}}`)
      await raw(`{"type":"register_ack","success":true,"nodeId":${deep(100000)}}`)
      await raw(`{"type":"task_cancel","inferenceId":${deep(100000)}}`)
      await raw(deep(100000))
      // Just past the limit reads the same way as far past it.
      await raw(`{"type":"task","inferenceMode":"autoregressive","inferenceId":"deep-2","model":"${MODEL}","messages":${deep(127)}}`)
      await waitResults(host, ['deep-1', 'deep-2'])
      for (const id of ['deep-1', 'deep-2']) {
        assert.equal(resultOf(id).errorMessage, 'TASK 解析失败: recursion limit exceeded')
        assert.equal(resultOf(id).errorCode, 50001)
      }
      const [after] = (await sendTasks({})).inferenceIds
      await waitResults(host, [after])
      assert.equal(resultOf(after).success, true)
      assert.equal(host.proc.exitCode, null)
      assert.deepEqual(host.statuses(), statuses, 'the same connection throughout')
    })
  })

  test('malformed messages fail each task with its own text, before the engine, which stays as it was', async () => {
    await withEngine({}, async ({ host, port, chatRequests }) => {
      const pid = enginePid(port)
      const cases = [
        { id: 'number-role', messages: [{ role: 5, content: 'hi' }], error: 'messages[0].role: invalid type: integer `5`, expected a string' },
        { id: 'no-content', messages: [{ role: 'user' }], error: 'messages[0]: missing field `content`' },
        { id: 'object', messages: { role: 'user', content: 'hi' }, error: 'messages: invalid type: map, expected a sequence of messages' },
        { id: 'null', messages: null, error: 'messages: invalid type: null, expected a sequence of messages' },
      ]
      // Three of each: as many as trip the breaker of an engine that fails them.
      const ids = []
      for (const c of cases) {
        for (let i = 0; i < 3; i++) ids.push((await sendTasks({ fields: { inferenceId: `${c.id}-${i}`, messages: c.messages } })).inferenceIds[0])
      }
      await waitResults(host, ids)
      for (const c of cases) {
        for (let i = 0; i < 3; i++) assert.equal(resultOf(`${c.id}-${i}`).errorMessage, `TASK 解析失败: ${c.error}`, c.id)
      }
      assert.equal(chatRequests().length, 0)
      const [after] = (await sendTasks({})).inferenceIds
      await waitResults(host, [after])
      assert.equal(resultOf(after).success, true)
      assert.equal(enginePid(port), pid, 'the same engine process')
      assert.equal(host.logs('engine failure counted').length, 0)
    })
  })

  test('an unhealthy engine counts one failure; a stalled one ends at the task time limit', async () => {
    // Inference total 1 s: the limit is 11 s, scaled by 0.1 to whole 2 s.
    const settings = { remoteConfig: { inference: { totalSec: 1 } } }
    await withEngine({ settings, env: { VELMORASTIC_TIME_SCALE: '0.1' }, knobs: { chat_status: 503 } }, async ({ host, setKnobs }) => {
      const [sick] = (await sendTasks({})).inferenceIds
      await waitResults(host, [sick])
      assert.match(resultOf(sick).errorMessage, /\[engine-unhealthy\]/)
      assert.match(resultOf(sick).errorMessage, /503/)
      await host.waitFor(() => host.logs('engine failure counted: model=sim-chat-q4 consecutive=1').length, 'the count')

      setKnobs({ hang: true })
      const started = Date.now()
      const [stalled] = (await sendTasks({})).inferenceIds
      await waitResults(host, [stalled], 10000)
      const waited = Date.now() - started
      assert.match(resultOf(stalled).errorMessage, /^引擎请求超时: /)
      assert.ok(waited >= 1800 && waited < 6000, `ended after ${waited} ms`)
      assert.equal(host.logs('engine failure counted').length, 1, 'a time-out is no engine failure')
    })
  })
})
