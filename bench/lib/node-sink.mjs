// A minimal node endpoint for the benchmarks: it plays the platform's side of
// the node WebSocket just enough for a client to register and serve tasks
// (register_ack, task frames), and stamps every frame on arrival with the
// monotonic clock. It runs in a process of its own (node-sink-server.mjs),
// away from the simulator and the benchmark, keeps no record of a token frame
// beyond its stamp and checks nothing, so it takes frames faster than any
// client sends them; its own ceiling is measured with a free pusher
// (pushFrames in bench/relay.mjs).
//
//   const sink = await startNodeSink()
//   // client env VELMORASTIC_WS_URL = sink.url
//   sink.sendTask(frame)  -> the task: .result (once the task_result came)
//   await sink.collect()  -> every task's .sent (ns) and .tokens (arrival stamps by index, ms: sink.stampNs(ms) -> ns)
//   sink.sendTask(frame, 'relay')  -> the same, to what joined at sink.relayUrl instead
import { fork } from 'node:child_process'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

export const now = () => process.hrtime.bigint()

const here = dirname(fileURLToPath(import.meta.url))

export async function startNodeSink() {
  const child = fork(join(here, 'node-sink-server.mjs'), [], { serialization: 'advanced' })
  const tasks = new Map()    // inferenceId -> { sent, tokens, result }
  const seen = []            // other frames (register, model_status, …) in order
  const waiters = new Set()  // { test, resolve }
  let collecting = null
  const wake = () => {
    for (const w of [...waiters]) if (w.test()) { waiters.delete(w); w.resolve() }
  }
  const ready = new Promise((resolve, reject) => {
    child.once('error', reject)
    child.once('exit', (code) => reject(new Error(`node sink ended (${code})`)))
    child.on('message', (message) => {
      if (message.ev === 'ready') resolve(message)
      else if (message.ev === 'frame') {
        const { frame } = message
        if (frame.type === 'task_result') {
          const task = tasks.get(frame.inferenceId)
          if (task) task.result = frame
        } else {
          seen.push(frame)
        }
        wake()
      } else if (message.ev === 'collected') {
        collecting?.(message)
        collecting = null
      }
    })
  })
  const { port, origin } = await ready
  const ask = (op) => new Promise((resolve) => { collecting = resolve; child.send({ op }) })

  return {
    pid: child.pid,
    url: `ws://127.0.0.1:${port}/ws/node`,
    relayUrl: `ws://127.0.0.1:${port}/ws/relay`,
    tasks,
    seen,
    stampNs: (ms) => origin + BigInt(Math.round(ms * 1e6)),
    // Sends a task frame to the node (or the relay), stamped when it is handed to the socket.
    sendTask(frame, via = 'node') {
      const task = { sent: 0n, tokens: [], result: null }
      tasks.set(frame.inferenceId, task)
      child.send({ op: 'task', frame, via })
      return task
    },
    // The stamps of every task since the last reset, and the token frames'
    // count and first and last arrival (ms) in all.
    async collect() {
      const answer = await ask('collect')
      for (const { id, sent, tokens } of answer.tasks) {
        const task = tasks.get(id)
        if (task) { task.sent = sent; task.tokens = tokens }
      }
      return { count: answer.count, first: answer.first, last: answer.last }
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
    resetCounts() { tasks.clear(); child.send({ op: 'reset' }) },
    async close() {
      if (child.exitCode !== null) return
      const ended = new Promise((resolve) => child.once('exit', resolve))
      child.send({ op: 'close' })
      await ended
    },
  }
}
