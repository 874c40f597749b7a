// The page's only way to the native side: named commands (invoke) and events
// (listen) over the client's loopback WebSocket bridge. The launch token comes
// from the page address's fragment (#token=…) and is offered as a WebSocket
// subprotocol, never put into a URL. Nothing is stored.

type Listener = (payload: any) => void

interface Pending {
  frame: string
  sent: boolean
  resolve: (value: any) => void
  reject: (reason: unknown) => void
}

export interface BridgeOptions {
  url: string
  token: string | null
  WebSocketImpl?: typeof WebSocket
  // Waits before reconnecting a page that listens: doubling up to the maximum.
  retryMinMs?: number
  retryMaxMs?: number
}

export const BRIDGE_PROTOCOL = 'velmorastic-bridge'

// The rejection of calls that were pending or queued when the connection ended.
export class BridgeDisconnected extends Error {
  constructor() {
    super('bridge connection lost')
    this.name = 'BridgeDisconnected'
  }
}

export class Bridge {
  private socket: WebSocket | null = null
  private open = false
  private nextId = 1
  private readonly pending = new Map<number, Pending>()
  private readonly listeners = new Map<string, Set<Listener>>()
  private retryTimer: ReturnType<typeof setTimeout> | null = null
  private retryMs: number

  constructor(private readonly options: BridgeOptions) {
    this.retryMs = options.retryMinMs ?? 250
  }

  invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!this.options.token) return Promise.reject(new Error('no bridge token in the page address'))
    const id = this.nextId++
    const frame = JSON.stringify({ type: 'invoke', id, name, args })
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { frame, sent: false, resolve, reject })
      if (this.open) this.flush()
      else this.connect()
    })
  }

  // Subscribes to an event by name; returns the unsubscribe function.
  listen<T = unknown>(event: string, callback: (payload: T) => void): () => void {
    let set = this.listeners.get(event)
    if (!set) {
      set = new Set()
      this.listeners.set(event, set)
    }
    const listener = callback as Listener
    set.add(listener)
    if (this.options.token) this.connect()
    return () => {
      const current = this.listeners.get(event)
      current?.delete(listener)
      if (current && current.size === 0) this.listeners.delete(event)
    }
  }

  private connect(): void {
    if (this.socket) return
    if (this.retryTimer) {
      clearTimeout(this.retryTimer)
      this.retryTimer = null
    }
    const Impl = this.options.WebSocketImpl ?? WebSocket
    const socket = new Impl(this.options.url, [BRIDGE_PROTOCOL, `token.${this.options.token}`])
    this.socket = socket
    socket.onopen = () => {
      this.open = true
      this.retryMs = this.options.retryMinMs ?? 250
      this.flush()
    }
    socket.onmessage = (message: MessageEvent) => this.receive(message.data)
    socket.onclose = () => this.closed()
    socket.onerror = () => {
      // A close event follows.
    }
  }

  private flush(): void {
    for (const p of this.pending.values()) {
      if (p.sent) continue
      p.sent = true
      this.socket?.send(p.frame)
    }
  }

  private receive(data: unknown): void {
    let frame: any
    try {
      frame = JSON.parse(String(data))
    } catch {
      return
    }
    if (frame?.type === 'answer') {
      const p = this.pending.get(frame.id)
      if (!p) return
      this.pending.delete(frame.id)
      if (frame.ok) p.resolve(frame.value)
      else p.reject(frame.value)
    } else if (frame?.type === 'event') {
      for (const listener of [...(this.listeners.get(frame.name) ?? [])]) {
        try {
          listener(frame.payload)
        } catch (e) {
          console.error('[bridge] listener failed', frame.name, e)
        }
      }
    }
  }

  private closed(): void {
    this.socket = null
    this.open = false
    const failed = [...this.pending.values()]
    this.pending.clear()
    for (const p of failed) p.reject(new BridgeDisconnected())
    if (this.listeners.size > 0 && !this.retryTimer) {
      const wait = this.retryMs
      this.retryMs = Math.min(wait * 2, this.options.retryMaxMs ?? 5000)
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null
        this.connect()
      }, wait)
    }
  }
}

// The token of this launch, from "#token=…".
export function tokenFromHash(hash: string): string | null {
  const token = new URLSearchParams(hash.replace(/^#/, '')).get('token')
  return token ? token : null
}

let defaultBridge: Bridge | null = null

function bridge(): Bridge {
  if (!defaultBridge) {
    defaultBridge = new Bridge({ url: `ws://${location.host}/bridge`, token: tokenFromHash(location.hash) })
  }
  return defaultBridge
}

// Calls a native command. Resolves with its value; rejects with its failure
// value (a {message} record or a text) or with BridgeDisconnected.
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke<T>(name, args)
}

// Subscribes to a native event; returns the unsubscribe function.
export function listen<T = unknown>(event: string, callback: (payload: T) => void): () => void {
  return bridge().listen<T>(event, callback)
}

// The text of a failed call: the message of a command's error record, else
// the failure's text form.
export function errorText(error: unknown): string {
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message
  }
  return String(error)
}
