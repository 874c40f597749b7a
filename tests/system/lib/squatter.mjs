// What an intruder runs on a port the client has let go for a moment:
//   node squatter.mjs PORT OUT HOLD_MS TRY_FOR_MS
// It binds 127.0.0.1:PORT as soon as it can, answers a WebSocket upgrade the
// way the bridge does (the first offered subprotocol, then a challenge of
// its own making, since it does not know the token) and writes down every
// connection: the request head as sent and each frame the peer sent after.
// HOLD_MS after it took the port it lets go, writes OUT and ends.
import { createHash, randomBytes } from 'node:crypto'
import { writeFileSync } from 'node:fs'
import { createServer } from 'node:net'

const [port, out, holdMs, tryForMs] = [Number(process.argv[2]), process.argv[3], Number(process.argv[4]), Number(process.argv[5])]
const connections = []
const sockets = new Set()

function frame(text) {
  const payload = Buffer.from(text)
  const head = payload.length < 126 ? Buffer.from([0x81, payload.length]) : Buffer.from([0x81, 126, payload.length >> 8, payload.length & 255])
  return Buffer.concat([head, payload])
}

// The peer's (masked) frames in `buffer`: [texts, rest].
function readFrames(buffer) {
  const texts = []
  for (;;) {
    if (buffer.length < 2) break
    let length = buffer[1] & 0x7f
    let at = 2
    if (length === 126) {
      if (buffer.length < 4) break
      length = buffer.readUInt16BE(2)
      at = 4
    } else if (length === 127) {
      if (buffer.length < 10) break
      length = Number(buffer.readBigUInt64BE(2))
      at = 10
    }
    const masked = (buffer[1] & 0x80) !== 0
    const mask = masked ? buffer.subarray(at, at + 4) : null
    if (masked) at += 4
    if (buffer.length < at + length) break
    const payload = Buffer.from(buffer.subarray(at, at + length))
    if (mask) for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4]
    texts.push({ opcode: buffer[0] & 0x0f, text: payload.toString() })
    buffer = buffer.subarray(at + length)
  }
  return [texts, buffer]
}

const server = createServer((socket) => {
  sockets.add(socket)
  const record = { head: '', frames: [] }
  connections.push(record)
  let pending = Buffer.alloc(0)
  let upgraded = false
  socket.on('data', (data) => {
    pending = Buffer.concat([pending, data])
    if (!upgraded) {
      const end = pending.indexOf('\r\n\r\n')
      if (end < 0) return
      record.head = pending.subarray(0, end + 4).toString('latin1')
      pending = pending.subarray(end + 4)
      const key = /^sec-websocket-key:\s*(\S+)/im.exec(record.head)?.[1]
      const offered = /^sec-websocket-protocol:\s*([^\r\n]+)/im.exec(record.head)?.[1]
      if (!key) {
        socket.end('HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n')
        return
      }
      const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64')
      const protocol = offered ? offered.split(',')[0].trim() : ''
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n` +
        (protocol ? `Sec-WebSocket-Protocol: ${protocol}\r\n` : '') + '\r\n')
      upgraded = true
      socket.write(frame(JSON.stringify({ type: 'challenge', nonce: randomBytes(32).toString('hex'), proof: randomBytes(32).toString('hex') })))
    }
    const [texts, rest] = readFrames(pending)
    pending = rest
    record.frames.push(...texts)
  })
  socket.on('error', () => {})
  socket.on('close', () => sockets.delete(socket))
})

function finish() {
  writeFileSync(out, JSON.stringify({ connections }))
  for (const s of sockets) s.destroy()
  server.close(() => process.exit(0))
  setTimeout(() => process.exit(0), 1000).unref()
}
process.on('SIGTERM', finish)

const giveUpAt = Date.now() + tryForMs
function tryListen() {
  server.once('error', () => {
    if (Date.now() > giveUpAt) process.exit(3)
    setTimeout(tryListen, 5)
  })
  server.listen({ port, host: '127.0.0.1', exclusive: true }, () => {
    server.removeAllListeners('error')
    process.stdout.write('listening\n')
    setTimeout(finish, holdMs)
  })
}
tryListen()
