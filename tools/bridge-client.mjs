// A client of the velmorastic bridge (the page's WebSocket), for tools and
// tests. The token comes from the page address's fragment and is offered as a
// subprotocol, the way the page does it.
import WebSocket from 'ws'

export const BRIDGE_PROTOCOL = 'velmorastic-bridge'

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
    socket.on('message', (data) => this.#receive(String(data)))
    socket.on('close', () => {
      for (const p of this.pending.values()) p.reject(new Error('bridge connection closed'))
      this.pending.clear()
    })
  }

  static async connect(pageUrl, { timeoutMs = 5000 } = {}) {
    const { origin, token, wsUrl } = parsePageUrl(pageUrl)
    const result = await tryHandshake(wsUrl, { origin, protocols: [BRIDGE_PROTOCOL, `token.${token}`], timeoutMs })
    if (!result.ok) throw new Error(`bridge refused the connection: HTTP ${result.status}`)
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
