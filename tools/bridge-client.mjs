// A client of the velmorastic bridge (the page's WebSocket), for tools and
// tests. The token comes from the page address's fragment and never goes on
// the socket: like the page, the client offers a fresh nonce, checks the
// server's HMAC over both nonces and only then sends its own.
import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto'
import WebSocket from 'ws'

export const BRIDGE_PROTOCOL = 'velmorastic-bridge'

export function freshNonce() {
  return randomBytes(32).toString('hex')
}

// The subprotocols a page offers.
export function pageProtocols(nonce = freshNonce()) {
  return [BRIDGE_PROTOCOL, `nonce.${nonce}`]
}

// Lowercase hex HMAC-SHA256 keyed by the token's text; role "server" or "page".
export function bridgeProof(role, token, host, pageNonce, serverNonce) {
  return createHmac('sha256', token).update(`velmorastic-bridge ${role}\n${host}\n${pageNonce}\n${serverNonce}`).digest('hex')
}

function sameProof(expected, offered) {
  const a = Buffer.from(expected)
  const b = Buffer.from(String(offered ?? ''))
  return a.length === b.length && timingSafeEqual(a, b)
}

// Frames that arrive before anyone waits for them wait here, one inbox per
// socket: the challenge can come in the same read as the upgrade's answer,
// before the caller of tryHandshake gets to listen.
const inboxes = new WeakMap()

function openInbox(socket) {
  const inbox = { frames: [], waiters: [], closed: false }
  const onMessage = (data) => {
    let frame = null
    try {
      frame = JSON.parse(String(data))
    } catch {}
    const waiter = inbox.waiters.shift()
    if (waiter) waiter.frame(frame)
    else inbox.frames.push(frame)
  }
  socket.on('message', onMessage)
  socket.once('close', () => {
    inbox.closed = true
    for (const waiter of inbox.waiters.splice(0)) waiter.closed()
  })
  // Hands what is still queued to the socket's next owner and stops queueing.
  inbox.release = () => {
    socket.off('message', onMessage)
    inboxes.delete(socket)
    return inbox.frames.splice(0)
  }
  inboxes.set(socket, inbox)
}

// The next text frame of a socket opened by tryHandshake, parsed (null when it
// is not JSON); 'closed' when the socket closes first.
export function nextFrameOrClose(socket, timeoutMs = 5000) {
  const inbox = inboxes.get(socket)
  if (!inbox) return Promise.reject(new Error('not a socket of tryHandshake'))
  if (inbox.frames.length > 0) return Promise.resolve(inbox.frames.shift())
  if (inbox.closed) return Promise.resolve('closed')
  return new Promise((resolve, reject) => {
    const waiter = {
      frame: (f) => { clearTimeout(timer); resolve(f) },
      closed: () => { clearTimeout(timer); resolve('closed') },
    }
    const timer = setTimeout(() => {
      inbox.waiters.splice(inbox.waiters.indexOf(waiter), 1)
      reject(new Error(`no frame within ${timeoutMs} ms`))
    }, timeoutMs)
    inbox.waiters.push(waiter)
  })
}

async function nextFrame(socket, timeoutMs) {
  const frame = await nextFrameOrClose(socket, timeoutMs)
  if (frame === 'closed') throw new Error('bridge connection closed')
  return frame
}

// Both proofs on a socket opened with pageProtocols(nonce): resolves once the
// server has welcomed us; rejects (and closes) when the server's proof does
// not hold, without sending ours.
export async function proveToken(socket, { token, host, nonce, timeoutMs = 5000 }) {
  const challenge = await nextFrame(socket, timeoutMs)
  if (challenge?.type !== 'challenge' || typeof challenge.nonce !== 'string' ||
    !sameProof(bridgeProof('server', token, host, nonce, challenge.nonce), challenge.proof)) {
    socket.terminate()
    throw new Error('the server did not prove the token')
  }
  socket.send(JSON.stringify({ type: 'proof', proof: bridgeProof('page', token, host, nonce, challenge.nonce) }))
  const welcome = await nextFrame(socket, timeoutMs)
  if (welcome?.type !== 'welcome') throw new Error(`no welcome from the bridge: ${JSON.stringify(welcome)}`)
}

// "http://127.0.0.1:PORT/#token=T" → its parts.
export function parsePageUrl(pageUrl) {
  const url = new URL(pageUrl)
  const token = new URLSearchParams(url.hash.replace(/^#/, '')).get('token')
  if (!token) throw new Error(`no #token= in ${url.origin}`)
  return { origin: url.origin, host: url.host, port: Number(url.port), token, wsUrl: `ws://${url.host}/bridge` }
}

// One handshake attempt with chosen headers: {ok: true, socket} or
// {ok: false, status}. For checks of what the bridge refuses.
export function tryHandshake(wsUrl, { origin, protocols = [], headers = {}, timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(wsUrl, protocols, { origin, headers, handshakeTimeout: timeoutMs })
    openInbox(socket)
    socket.once('open', () => resolve({ ok: true, socket, protocol: socket.protocol }))
    socket.once('unexpected-response', (_req, res) => {
      resolve({ ok: false, status: res.statusCode })
      res.resume()
      socket.terminate()
    })
    socket.once('error', (e) => reject(e))
  })
}

export class BridgeClient {
  constructor(socket) {
    this.socket = socket
    this.nextId = 1
    this.pending = new Map()
    this.listeners = new Set()
    this.events = []
    const early = inboxes.get(socket)?.release() ?? []
    socket.on('message', (data) => this.#receive(String(data)))
    socket.on('close', () => {
      for (const p of this.pending.values()) p.reject(new Error('bridge connection closed'))
      this.pending.clear()
    })
    for (const frame of early) if (frame) this.#receive(JSON.stringify(frame))
  }

  static async connect(pageUrl, { timeoutMs = 5000 } = {}) {
    const { origin, host, token, wsUrl } = parsePageUrl(pageUrl)
    const nonce = freshNonce()
    const result = await tryHandshake(wsUrl, { origin, protocols: pageProtocols(nonce), timeoutMs })
    if (!result.ok) throw new Error(`bridge refused the connection: HTTP ${result.status}`)
    await proveToken(result.socket, { token, host, nonce, timeoutMs })
    return new BridgeClient(result.socket)
  }

  // The answer as {ok, value}; a failure answer resolves too.
  invoke(name, args = {}) {
    const id = this.nextId++
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject })
      this.socket.send(JSON.stringify({ type: 'invoke', id, name, args }))
    })
  }

  // Sends a raw text frame (for malformed-frame checks).
  sendRaw(text) {
    this.socket.send(text)
  }

  // Calls cb(name, payload) for every event; returns the unsubscribe function.
  onEvent(cb) {
    this.listeners.add(cb)
    return () => this.listeners.delete(cb)
  }

  listen(name, cb) {
    return this.onEvent((n, payload) => n === name && cb(payload))
  }

  // The first event of that name (seen earlier or arriving later) that the
  // predicate accepts.
  waitForEvent(name, { timeoutMs = 10000, predicate = () => true, since = 0 } = {}) {
    const seen = this.events.slice(since).find((e) => e.name === name && predicate(e.payload))
    if (seen) return Promise.resolve(seen.payload)
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        off()
        reject(new Error(`no event ${name} within ${timeoutMs} ms`))
      }, timeoutMs)
      const off = this.listen(name, (payload) => {
        if (!predicate(payload)) return
        clearTimeout(timer)
        off()
        resolve(payload)
      })
    })
  }

  close() {
    this.socket.close()
  }

  #receive(text) {
    let frame
    try {
      frame = JSON.parse(text)
    } catch {
      return
    }
    if (frame.type === 'answer') {
      const p = this.pending.get(frame.id)
      if (!p) return
      this.pending.delete(frame.id)
      p.resolve({ ok: frame.ok, value: frame.value, raw: text })
    } else if (frame.type === 'event') {
      this.events.push({ name: frame.name, payload: frame.payload })
      for (const cb of [...this.listeners]) cb(frame.name, frame.payload)
    }
  }
}
