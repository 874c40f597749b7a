// A minimal node endpoint for the benchmarks: it plays the platform's side of
// the node WebSocket just enough for a client to register and serve tasks
// (register_ack, task frames), and stamps every frame on arrival with the
// monotonic clock. Unlike the simulator it keeps no record and checks
// nothing, so it can take frames faster than any client sends them.
//
//   const sink = await startNodeSink()
//   // client env VELMORASTIC_WS_URL = sink.url
//   sink.sendTask(frame)  -> the task: .sent (ns), .tokens (arrival stamps by index, ms: stampNs(ms) -> ns), .result
//   sink.sendTask(frame, 'relay')  -> the same, to what joined at sink.relayUrl instead
import { createServer } from 'node:http'
import { WebSocketServer } from 'ws'

export const now = () => process.hrtime.bigint()

// Arrival stamps are taken with performance.now() (a double, no allocation
// per frame: a sink that pauses to collect garbage in a burst would count
// its own pause against the client) and read back on the monotonic clock.
const origin = now() - BigInt(Math.round(performance.now() * 1e6))
export const stampNs = (ms) => origin + BigInt(Math.round(ms * 1e6))

const TOKEN_HEAD = Buffer.from('{"index":')
const TOKEN_TAIL = Buffer.from('"type":"token_stream"}')
const ID_HEAD = Buffer.from(',"inferenceId":"')
const OURS = Buffer.from('bench-')

const digitsAt = (data, at) => {
  let value = 0
  let end = at
  for (; data[end] >= 48 && data[end] <= 57; end++) value = value * 10 + data[end] - 48
  return [value, end]
}

// A token frame as the client writes it (keys sorted, index first): its
// index and either the serial of one of our ids ("bench-<serial>-…") or the
// id itself, read off the bytes; anything else: null.
function tokenOf(data) {
  if (data.length < TOKEN_HEAD.length + TOKEN_TAIL.length || data.compare(TOKEN_HEAD, 0, TOKEN_HEAD.length, 0, TOKEN_HEAD.length) !== 0 ||
    data.compare(TOKEN_TAIL, 0, TOKEN_TAIL.length, data.length - TOKEN_TAIL.length) !== 0) return null
  const [index, afterIndex] = digitsAt(data, TOKEN_HEAD.length)
  if (afterIndex === TOKEN_HEAD.length || data.compare(ID_HEAD, 0, ID_HEAD.length, afterIndex, afterIndex + ID_HEAD.length) !== 0) return null
  const idAt = afterIndex + ID_HEAD.length
  if (data.compare(OURS, 0, OURS.length, idAt, idAt + OURS.length) === 0) {
    const [serial, afterSerial] = digitsAt(data, idAt + OURS.length)
    if (afterSerial > idAt + OURS.length && data[afterSerial] === 45 /* - */) return { index, serial }
  }
  const idEnd = data.indexOf(34 /* " */, idAt)
  return idEnd < 0 ? null : { index, id: data.latin1Slice(idAt, idEnd) }
}

export async function startNodeSink() {
  const server = createServer((_req, res) => res.writeHead(404).end())
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, skipUTF8Validation: true })
  const sockets = { node: new Set(), relay: new Set() }
  // inferenceId -> { sent: ns, tokens: [ms stamps by index], result: frame, resultAt: ns }
  const tasks = new Map()
  const bySerial = new Map()  // the serial of a "bench-<serial>-…" id -> its task
  const frames = { count: 0, first: 0, last: 0 }  // ms stamps
  const seen = []            // other frames (register, model_status, …) in order
  const waiters = new Set()  // { test, resolve }
  let pushed = 0

  const wake = () => {
    for (const w of [...waiters]) if (w.test()) { waiters.delete(w); w.resolve() }
  }

  const onToken = (task, index, at) => {
    if (task) {
      task.tokens[index] = at
      task.count++
    } else {
      pushed++
    }
  }

  // Token frames are most of the traffic: only the two numbers the timing
  // needs are read, without decoding the frame.
  const onFrame = (data) => {
    const at = performance.now()
    frames.count++
    if (frames.first === 0) frames.first = at
    frames.last = at
    const token = tokenOf(data)
    if (token) {
      onToken(token.id === undefined ? bySerial.get(token.serial) : tasks.get(token.id), token.index, at)
      return null
    }
    const text = data.toString()
    const frame = JSON.parse(text)
    if (frame.type === 'token_stream') {
      onToken(tasks.get(frame.inferenceId), frame.index, at)
      return null
    }
    if (frame.type === 'task_result') {
      const task = tasks.get(frame.inferenceId)
      if (task) { task.result = frame; task.resultAt = stampNs(at) }
      wake()
      return frame
    }
    seen.push(frame)
    wake()
    return frame
  }

  server.on('upgrade', (req, socket, head) => {
    const joined = sockets[req.url.startsWith('/ws/relay') ? 'relay' : 'node']
    wss.handleUpgrade(req, socket, head, (ws) => {
      joined.add(ws)
      ws.on('close', () => joined.delete(ws))
      ws.on('message', (data, isBinary) => {
        if (isBinary) return
        const frame = onFrame(data)
        if (frame?.type === 'register') ws.send(JSON.stringify({ type: 'register_ack', success: true, nodeId: 1, message: '注册成功' }))
      })
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()

  return {
    url: `ws://127.0.0.1:${port}/ws/node`,
    relayUrl: `ws://127.0.0.1:${port}/ws/relay`,
    tasks,
    frames,
    seen,
    get pushed() { return pushed },
    connected: () => sockets.node.size,
    // Sends a task frame to the node (or the relay); answers when it was handed to the socket.
    sendTask(frame, via = 'node') {
      const task = { sent: 0n, tokens: [], count: 0, result: null, resultAt: 0n }
      tasks.set(frame.inferenceId, task)
      const serial = /^bench-(\d+)-/.exec(frame.inferenceId)?.[1]
      if (serial !== undefined) bySerial.set(Number(serial), task)
      const text = JSON.stringify(frame)
      task.sent = now()
      for (const ws of sockets[via]) ws.send(text)
      return task
    },
    // Resolves once test() holds, checked at every non-token frame.
    until(test, timeoutMs, what) {
      if (test()) return Promise.resolve()
      return new Promise((resolve, reject) => {
        const waiter = { test, resolve: () => { clearTimeout(timer); resolve() } }
        const timer = setTimeout(() => { waiters.delete(waiter); reject(new Error(`${what} not seen within ${timeoutMs} ms`)) }, timeoutMs)
        waiters.add(waiter)
      })
    },
    resetCounts() { frames.count = 0; frames.first = 0; frames.last = 0; pushed = 0; tasks.clear(); bySerial.clear() },
    async close() {
      for (const ws of [...sockets.node, ...sockets.relay]) ws.terminate()
      wss.close()
      await new Promise((resolve) => server.close(resolve))
    },
  }
}
