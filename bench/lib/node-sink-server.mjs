// The process behind bench/lib/node-sink.mjs: a node endpoint that reads the
// WebSocket frames off the socket itself. A token frame costs a few byte
// comparisons and three numbers written to a log; matching them to their
// tasks waits until the parent asks (collect), off the receive path. Every
// other frame is parsed and handed to the parent.
//
//   message in:  {op: 'task', frame, via} | {op: 'collect'} | {op: 'reset'} | {op: 'close'}
//   message out: {ev: 'ready', port, origin} | {ev: 'frame', frame, at} (a non-token frame)
//                | {ev: 'collected', tasks: [{id, sent, tokens}], count, first, last}
import { createHash } from 'node:crypto'
import { createServer } from 'node:http'

const now = () => process.hrtime.bigint()
// Arrival stamps are performance.now() values (no allocation per frame);
// the parent turns them into monotonic ns with this origin. The first
// performance.now() of a process loads its module (about 2 ms), so the
// origin is read after it, as the tightest of a few bracketed readings.
function clockOrigin() {
  performance.now()
  let best = null
  for (let i = 0; i < 5; i++) {
    const before = now()
    const ms = performance.now()
    const after = now()
    if (!best || after - before < best.width) {
      best = { width: after - before, origin: (before + after) / 2n - BigInt(Math.round(ms * 1e6)) }
    }
  }
  return best.origin
}
const origin = clockOrigin()

const bytes = (text) => Array.from(Buffer.from(text))
const TOKEN_HEAD = bytes('{"index":')
const TOKEN_TAIL = bytes('"type":"token_stream"}')
const ID_HEAD = bytes(',"inferenceId":"')
const OURS = bytes('bench-')

// The mask of the frame being read: a token frame is read through it, byte
// by byte where the reading needs one, instead of being unmasked whole.
const mask = new Uint8Array(4)
let maskFrom = 0  // where the payload starts
const byteAt = (data, i) => data[i] ^ mask[(i - maskFrom) & 3]

function matches(data, at, pattern) {
  for (let i = 0; i < pattern.length; i++) if (byteAt(data, at + i) !== pattern[i]) return false
  return true
}

// The token log: serial (-1: an id that is not one of ours, see otherIds),
// index and arrival of every token frame, in arrival order.
let capacity = 1 << 20
let log = { serial: new Float64Array(capacity), index: new Float64Array(capacity), at: new Float64Array(capacity) }
let logged = 0
let otherIds = []  // the ids of log entries with serial -1, in order
const frames = { first: 0, last: 0 }

function grow() {
  capacity *= 2
  const bigger = { serial: new Float64Array(capacity), index: new Float64Array(capacity), at: new Float64Array(capacity) }
  bigger.serial.set(log.serial)
  bigger.index.set(log.index)
  bigger.at.set(log.at)
  log = bigger
}

function logToken(serial, index, at) {
  if (logged === capacity) grow()
  log.serial[logged] = serial
  log.index[logged] = index
  log.at[logged] = at
  logged++
  if (frames.first === 0) frames.first = at
  frames.last = at
}

// A token frame as the client writes it (keys sorted, index first), read off
// the bytes of data[start, end); false for anything else.
function takeToken(data, start, end, at) {
  if (end - start < TOKEN_HEAD.length + TOKEN_TAIL.length || !matches(data, start, TOKEN_HEAD) ||
    !matches(data, end - TOKEN_TAIL.length, TOKEN_TAIL)) return false
  let p = start + TOKEN_HEAD.length
  let index = 0
  for (let c = byteAt(data, p); c >= 48 && c <= 57; c = byteAt(data, ++p)) index = index * 10 + c - 48
  if (p === start + TOKEN_HEAD.length || !matches(data, p, ID_HEAD)) return false
  const idAt = p + ID_HEAD.length
  if (matches(data, idAt, OURS)) {
    p = idAt + OURS.length
    let serial = 0
    for (let c = byteAt(data, p); c >= 48 && c <= 57; c = byteAt(data, ++p)) serial = serial * 10 + c - 48
    if (p > idAt + OURS.length && byteAt(data, p) === 45 /* - */) {
      logToken(serial, index, at)
      return true
    }
  }
  // Not one of ours: rare, read the plain way.
  unmask(data, start, end)
  const idEnd = data.indexOf(34 /* " */, idAt)
  if (idEnd < 0 || idEnd >= end) return false
  otherIds.push(data.latin1Slice(idAt, idEnd))
  logToken(-1, index, at)
  return true
}

function unmask(data, start, end) {
  if (!(mask[0] | mask[1] | mask[2] | mask[3])) return
  for (let i = start; i < end; i++) data[i] ^= mask[(i - maskFrom) & 3]
  mask.fill(0)
}

// inferenceId -> {serial, sent}
const tasks = new Map()
const sockets = { node: new Set(), relay: new Set() }

function serverFrame(opcode, payload) {
  const n = payload.length
  const head = n < 126 ? Buffer.from([0x80 | opcode, n])
    : n < 65536 ? Buffer.from([0x80 | opcode, 126, n >> 8, n & 255])
      : (() => { const h = Buffer.alloc(10); h[0] = 0x80 | opcode; h[1] = 127; h.writeBigUInt64BE(BigInt(n), 2); return h })()
  return Buffer.concat([head, payload])
}
const sendText = (socket, text) => socket.write(serverFrame(1, Buffer.from(text)))

function onMessage(socket, data, at) {
  const frame = JSON.parse(data.toString())
  if (frame.type === 'register') sendText(socket, JSON.stringify({ type: 'register_ack', success: true, nodeId: 1, message: '注册成功' }))
  process.send({ ev: 'frame', frame, at })
}

// RFC 6455 frames of one connection, unmasked in place in the chunks the
// socket hands over.
function reader(socket) {
  let rest = null
  let fragments = null
  return (chunk) => {
    const at = performance.now()
    const data = rest ? Buffer.concat([rest, chunk]) : chunk
    rest = null
    let p = 0
    while (p + 2 <= data.length) {
      const b0 = data[p]
      const b1 = data[p + 1]
      let length = b1 & 0x7f
      let q = p + 2
      if (length === 126) {
        if (q + 2 > data.length) break
        length = data.readUInt16BE(q)
        q += 2
      } else if (length === 127) {
        if (q + 8 > data.length) break
        length = data.readUInt32BE(q) * 2 ** 32 + data.readUInt32BE(q + 4)
        q += 8
      }
      const masked = (b1 & 0x80) !== 0
      const maskAt = q
      if (masked) q += 4
      if (q + length > data.length) break
      const opcode = b0 & 0x0f
      const fin = (b0 & 0x80) !== 0
      const start = q
      const end = q + length
      p = end
      maskFrom = start
      if (masked) {
        mask[0] = data[maskAt]; mask[1] = data[maskAt + 1]; mask[2] = data[maskAt + 2]; mask[3] = data[maskAt + 3]
      } else {
        mask.fill(0)
      }
      // The token frames are read through the mask; everything else is unmasked first.
      if (opcode === 1 && fin && !fragments && takeToken(data, start, end, at)) continue
      unmask(data, start, end)
      if (opcode === 8) {
        socket.end(serverFrame(8, data.subarray(start, Math.min(end, start + 2))))
        return
      }
      if (opcode === 9) { socket.write(serverFrame(10, data.subarray(start, end))); continue }
      if (opcode === 10) continue
      if (opcode !== 0) fragments = null
      if (!fin || fragments) {
        fragments = fragments ?? { binary: opcode === 2, parts: [] }
        fragments.parts.push(Buffer.from(data.subarray(start, end)))
        if (!fin) continue
        const whole = Buffer.concat(fragments.parts)
        const binary = fragments.binary
        fragments = null
        maskFrom = 0
        if (!binary && !takeToken(whole, 0, whole.length, at)) onMessage(socket, whole, at)
        continue
      }
      if (opcode === 1) onMessage(socket, data.subarray(start, end), at)
    }
    if (p < data.length) rest = Buffer.from(data.subarray(p))
  }
}

const server = createServer((_req, res) => res.writeHead(404).end())
server.on('upgrade', (req, socket, head) => {
  const key = req.headers['sec-websocket-key']
  if (!key) { socket.destroy(); return }
  const accept = createHash('sha1').update(`${key}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64')
  socket.setNoDelay(true)
  socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`)
  const joined = sockets[req.url.startsWith('/ws/relay') ? 'relay' : 'node']
  joined.add(socket)
  const read = reader(socket)
  socket.on('data', read)
  socket.on('error', () => {})
  socket.on('end', () => socket.end())
  socket.on('close', () => joined.delete(socket))
  if (head?.length) read(head)
})

function collect() {
  const bySerial = new Map()
  for (const [id, task] of tasks) if (task.serial !== undefined) bySerial.set(task.serial, id)
  const tokens = new Map([...tasks.keys()].map((id) => [id, []]))
  let other = 0
  for (let i = 0; i < logged; i++) {
    const serial = log.serial[i]
    const id = serial < 0 ? otherIds[other++] : bySerial.get(serial)
    const list = tokens.get(id)
    if (list) list[log.index[i]] = log.at[i]
  }
  return {
    ev: 'collected',
    tasks: [...tasks].map(([id, task]) => ({ id, sent: task.sent, tokens: tokens.get(id) })),
    count: logged, first: frames.first, last: frames.last,
  }
}

function reset() {
  logged = 0
  otherIds = []
  frames.first = 0
  frames.last = 0
  tasks.clear()
}

process.on('message', (message) => {
  if (message.op === 'task') {
    const { frame, via } = message
    const serial = /^bench-(\d+)-/.exec(frame.inferenceId)?.[1]
    const task = { serial: serial === undefined ? undefined : Number(serial), sent: 0n }
    tasks.set(frame.inferenceId, task)
    // The frame is built first: what its building allocates can set off a
    // collection of this process's young objects (1–2.5 ms, about once a
    // second under the intake's load), which is this endpoint's own time,
    // not the client's.
    const bytes = serverFrame(1, Buffer.from(JSON.stringify(frame)))
    task.sent = now()
    for (const socket of sockets[via]) socket.write(bytes)
  } else if (message.op === 'collect') {
    process.send(collect())
  } else if (message.op === 'reset') {
    reset()
  } else if (message.op === 'close') {
    for (const socket of [...sockets.node, ...sockets.relay]) socket.destroy()
    server.close(() => process.exit(0))
  }
})
process.on('disconnect', () => process.exit(0))

server.listen(0, '127.0.0.1', () => process.send({ ev: 'ready', port: server.address().port, origin }))
