// What the benchmark's sink takes at most: token frames of the client's form,
// built once and written again and again to one raw socket, so the pusher
// costs nothing per frame and the sink alone sets the rate.
//
//   node free-pusher.mjs URL COUNT
import { randomBytes } from 'node:crypto'
import { connect } from 'node:net'

const [url, countText] = process.argv.slice(2)
const count = Number(countText)
const { hostname, port, pathname } = new URL(url)
const BLOCK = 2000

// Masked as a client masks, with a key of its own per frame.
function maskedFrame(text) {
  const payload = Buffer.from(text)
  const n = payload.length
  const key = randomBytes(4)
  for (let i = 0; i < n; i++) payload[i] ^= key[i & 3]
  const head = n < 126 ? Buffer.from([0x81, 0x80 | n]) : Buffer.from([0x81, 0x80 | 126, n >> 8, n & 255])
  return Buffer.concat([head, key, payload])
}
const frame = (i) => `{"index":${i},"inferenceId":"bench-0-pusher","isLast":false,"token":" tok","type":"token_stream"}`
const block = Buffer.concat(Array.from({ length: BLOCK }, (_x, i) => maskedFrame(frame(i + 1))))

const socket = connect(Number(port), hostname)
await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject) })
socket.setNoDelay(true)
socket.write(`GET ${pathname} HTTP/1.1\r\nHost: ${hostname}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
  `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`)
await new Promise((resolve, reject) => {
  let head = ''
  const onData = (chunk) => {
    head += chunk.toString('latin1')
    if (!head.includes('\r\n\r\n')) return
    socket.off('data', onData)
    if (head.startsWith('HTTP/1.1 101')) resolve()
    else reject(new Error(`upgrade refused: ${head.split('\r\n')[0]}`))
  }
  socket.on('data', onData)
})
socket.on('data', () => {})
for (let sent = 0; sent < count; sent += BLOCK) {
  const rest = count - sent
  const piece = rest >= BLOCK ? block : maskedBlock(rest)
  if (!socket.write(piece)) await new Promise((resolve) => socket.once('drain', resolve))
}
function maskedBlock(n) {
  return Buffer.concat(Array.from({ length: n }, (_x, i) => maskedFrame(frame(i + 1))))
}
await new Promise((resolve) => socket.end(resolve))
socket.destroy()
