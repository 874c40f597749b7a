// A minimal node endpoint for the benchmarks: it plays the platform's side of
// the node WebSocket just enough for a client to register and serve tasks
// (register_ack, task frames), and stamps every frame on arrival with the
// monotonic clock. Unlike the simulator it keeps no record and checks
// nothing, so it can take frames faster than any client sends them.
//
//   const sink = await startNodeSink()
//   // client env VELMORASTIC_WS_URL = sink.url
//   sink.sendTask(frame)  -> send time (ns); sink.streams.get(id) -> arrival times by index
import { createServer } from 'node:http'
import { WebSocketServer } from 'ws'

export const now = () => process.hrtime.bigint()

export async function startNodeSink() {
  const server = createServer((_req, res) => res.writeHead(404).end())
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false })
  const sockets = new Set()
  // inferenceId -> { sent: ns, tokens: [ns by index], result: frame, resultAt: ns }
  const tasks = new Map()
  const frames = { count: 0, first: 0n, last: 0n }
  const seen = []            // other frames (register, model_status, …) in order
  const waiters = new Set()  // { test, resolve }
  let pushed = 0

  const wake = () => {
    for (const w of [...waiters]) if (w.test()) { waiters.delete(w); w.resolve() }
  }

  const onFrame = (text) => {
    const at = now()
    frames.count++
    if (frames.first === 0n) frames.first = at
    frames.last = at
    // Token frames are most of the traffic: read only the two keys the
    // timing needs (the client writes its keys sorted, index first).
    if (text.startsWith('{"index":') && text.endsWith('"type":"token_stream"}')) {
      const index = parseInt(text.slice(9), 10)
      const at0 = text.indexOf('"inferenceId":"') + 15
      const id = text.slice(at0, text.indexOf('"', at0))
      const task = tasks.get(id)
      if (task) {
        task.tokens[index] = at
        task.count++
      } else {
        pushed++
      }
      return
    }
    const frame = JSON.parse(text)
    if (frame.type === 'token_stream') {
      const task = tasks.get(frame.inferenceId)
      if (task) {
        task.tokens[frame.index] = at
        task.count++
      } else {
        pushed++
      }
      return
    }
    if (frame.type === 'task_result') {
      const task = tasks.get(frame.inferenceId)
      if (task) { task.result = frame; task.resultAt = at }
      wake()
      return
    }
    seen.push(frame)
    wake()
  }

  server.on('upgrade', (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (ws) => {
      sockets.add(ws)
      ws.on('close', () => sockets.delete(ws))
      ws.on('message', (data, isBinary) => {
        if (isBinary) return
        const text = data.toString()
        onFrame(text)
        if (text.includes('"type":"register"')) {
          const frame = JSON.parse(text)
          if (frame.type === 'register') ws.send(JSON.stringify({ type: 'register_ack', success: true, nodeId: 1, message: '注册成功' }))
        }
      })
    })
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()

  return {
    url: `ws://127.0.0.1:${port}/ws/node`,
    tasks,
    frames,
    seen,
    get pushed() { return pushed },
    connected: () => sockets.size,
    // Sends a task frame to the node; answers when it was handed to the socket.
    sendTask(frame) {
      const task = { sent: 0n, tokens: [], count: 0, result: null, resultAt: 0n }
      tasks.set(frame.inferenceId, task)
      const text = JSON.stringify(frame)
      task.sent = now()
      for (const ws of sockets) ws.send(text)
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
    resetCounts() { frames.count = 0; frames.first = 0n; frames.last = 0n; pushed = 0; tasks.clear() },
    async close() {
      for (const ws of sockets) ws.terminate()
      wss.close()
      await new Promise((resolve) => server.close(resolve))
    },
  }
}
