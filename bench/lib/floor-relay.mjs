// A second reference of the relay latency: the least a relay can be on this
// machine. One Node process joins the benchmark's node endpoint as a node
// would, and for each task frame streams the chat from the same
// llama-server and writes each token on as a token frame of the client's
// form, then the task's result. It does a client's relay work (read the
// engine's event stream, parse each chunk, write a frame) with one event
// loop, so its added latency is what one more hop between the engine and the
// endpoint costs here.
//
//   message in:  {url, port, key}  (the endpoint's relay URL, the engine)
//   message out: {ok: true} once joined, or {ok: false, error}
import { Agent, request } from 'node:http'
import { WebSocket } from 'ws'

const agent = new Agent({ keepAlive: true, maxSockets: Infinity })
let engine
let ws

function tokenFrame(id, index, token) {
  return `{"index":${index},"inferenceId":${JSON.stringify(id)},"isLast":false,"token":${JSON.stringify(token)},"type":"token_stream"}`
}

// The chat body the client sends for such a task.
function bodyOf(task) {
  return JSON.stringify({
    model: task.model, messages: task.messages, stream: true, max_tokens: task.maxTokens, temperature: task.temperature,
    timings_per_token: false, cache_prompt: task.cachePrompt, n_keep: task.nKeep,
  })
}

function relay(task) {
  const payload = bodyOf(task)
  let index = 0
  let tail = ''
  const finish = (success, errorMessage) => {
    ws.send(JSON.stringify({ type: 'task_result', inferenceId: task.inferenceId, success, ...(errorMessage ? { errorMessage } : {}) }))
  }
  const req = request({
    agent, host: '127.0.0.1', port: engine.port, method: 'POST', path: '/v1/chat/completions',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${engine.key}`, 'content-length': Buffer.byteLength(payload) },
  }, (res) => {
    if (res.statusCode !== 200) { res.resume(); finish(false, `engine answered ${res.statusCode}`); return }
    res.setEncoding('utf8')
    res.on('data', (chunk) => {
      const lines = (tail + chunk).split('\n')
      tail = lines.pop()
      for (const line of lines) {
        if (!line.startsWith('data: ') || line === 'data: [DONE]') continue
        const content = JSON.parse(line.slice(6)).choices?.[0]?.delta?.content
        if (typeof content === 'string') ws.send(tokenFrame(task.inferenceId, ++index, content))
      }
    })
    res.on('end', () => finish(true))
    res.on('error', (e) => finish(false, e.message))
  })
  req.on('socket', (socket) => socket.setNoDelay(true))
  req.on('error', (e) => finish(false, e.message))
  req.end(payload)
}

process.on('message', async (job) => {
  try {
    engine = { port: job.port, key: job.key }
    ws = new WebSocket(job.url, { perMessageDeflate: false, skipUTF8Validation: true })
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject) })
    ws.on('message', (data, isBinary) => {
      if (isBinary) return
      const frame = JSON.parse(data.toString())
      if (frame.type === 'task') relay(frame)
    })
    process.send({ ok: true })
  } catch (e) {
    process.send({ ok: false, error: e.message })
  }
})
process.on('disconnect', () => { ws?.terminate(); agent.destroy(); process.exit(0) })
