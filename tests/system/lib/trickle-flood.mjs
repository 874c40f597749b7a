// Run as another account: `count` connections to 127.0.0.1:port, each
// sending the first 16 bytes of a request line, then one more byte every
// 3 s, and connecting again 10 ms after it is dropped. Prints "open N" each
// second (connections open now); ends by itself after durationMs.
//
//   node trickle-flood.mjs PORT COUNT DURATION_MS
import { connect } from 'node:net'

const [port, count, durationMs] = process.argv.slice(2).map(Number)
const REQUEST_START = 'GET / HTTP/1.1\r\n'
let stopped = false
let open = 0

function openOne() {
  if (stopped) return
  const socket = connect(port, '127.0.0.1')
  let counted = false
  let drip = null
  socket.on('connect', () => {
    counted = true
    open += 1
    socket.write(REQUEST_START)
    drip = setInterval(() => socket.writable && socket.write('x'), 3000)
  })
  socket.on('error', () => {})
  socket.on('close', () => {
    if (counted) open -= 1
    clearInterval(drip)
    setTimeout(openOne, 10)
  })
}

for (let i = 0; i < count; i++) openOne()
const report = setInterval(() => process.stdout.write(`open ${open}\n`), 1000)
setTimeout(() => {
  stopped = true
  clearInterval(report)
  process.exit(0)
}, durationMs)
