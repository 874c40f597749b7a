// The reference of the frame rate: a Node `ws` client pushing token frames of
// the client's form into the same sink as fast as the socket takes them.
//
//   node frame-pusher.mjs URL COUNT
import { WebSocket } from 'ws'

const [url, countText] = process.argv.slice(2)
const count = Number(countText)
const ws = new WebSocket(url, { perMessageDeflate: false })
await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject) })
const frame = (i) => JSON.stringify({ index: i, inferenceId: 'pusher', isLast: false, token: ' tok', type: 'token_stream' })
for (let i = 1; i <= count; i++) {
  ws.send(frame(i))
  // Let the socket drain instead of queueing every frame in memory.
  if (ws.bufferedAmount > 1 << 20) await new Promise((resolve) => setImmediate(resolve))
}
await new Promise((resolve) => { const check = () => (ws.bufferedAmount === 0 ? resolve() : setTimeout(check, 1)); check() })
ws.close()
