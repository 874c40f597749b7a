// The page's only way to the native side: named commands (invoke) and events
// (listen) over the client's loopback WebSocket bridge. The launch token comes
// from the page address's fragment (#token=…) and never leaves the page: the
// page offers a fresh nonce as a subprotocol, the client answers with its own
// nonce and an HMAC of both keyed by the token, and only once that holds does
// the page send its own HMAC. Whatever listens on the port in the client's
// place learns nothing that lets it in. Nothing is stored.

type Listener = (payload: any) => void

interface Pending {
  frame: string
  sent: boolean
  resolve: (value: any) => void
  reject: (reason: unknown) => void
}

// How the page stands with the client: connecting (first attempt), open,
// down (the client is not reachable), refused (the client runs but does not
// take this page's token) or no-token (the address carries none).
export type LinkState = 'connecting' | 'open' | 'down' | 'refused' | 'no-token'

export interface BridgeOptions {
  url: string
  token: string | null
  WebSocketImpl?: typeof WebSocket
  // Whether the client's page server answers; tells a refused token from a
  // client that is gone.
  serverAnswers?: () => Promise<boolean>
  // Waits before reconnecting a page that listens: doubling up to the maximum.
  retryMinMs?: number
  retryMaxMs?: number
  // How long an opened socket may take to finish the proofs.
  proofTimeoutMs?: number
}

export const BRIDGE_PROTOCOL = 'velmorastic-bridge'

export const DISCONNECTED_TEXT = '与客户端的连接已断开'
export const NO_TOKEN_TEXT = '页面地址缺少启动令牌，请打开客户端启动时打印的地址'

// The rejection of calls that were pending or queued when the connection ended.
export class BridgeDisconnected extends Error {
  constructor() {
    super(DISCONNECTED_TEXT)
    this.name = 'BridgeDisconnected'
  }
}

const encoder = new TextEncoder()

function hex(bytes: ArrayBuffer | Uint8Array): string {
  return [...new Uint8Array(bytes)].map((b) => b.toString(16).padStart(2, '0')).join('')
}

function fromHex(text: string): Uint8Array<ArrayBuffer> | null {
  if (!/^(?:[0-9a-f]{2})+$/.test(text)) return null
  const bytes = new Uint8Array(text.length / 2)
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(text.slice(2 * i, 2 * i + 2), 16)
  return bytes
}

export function freshNonce(): string {
  return hex(crypto.getRandomValues(new Uint8Array(32)))
}

// What both sides' HMACs cover; the role keeps one side's proof from serving
// as the other's, the host keeps a proof to one port.
export function proofMessage(role: 'server' | 'page', host: string, pageNonce: string, serverNonce: string): Uint8Array<ArrayBuffer> {
  return encoder.encode(`velmorastic-bridge ${role}\n${host}\n${pageNonce}\n${serverNonce}`)
}

function tokenKey(token: string): Promise<CryptoKey> {
  return crypto.subtle.importKey('raw', encoder.encode(token), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign', 'verify'])
}

// The page's proof for this connection, or null when the server's does not hold.
async function answerChallenge(token: string, host: string, pageNonce: string, frame: any): Promise<string | null> {
  if (typeof frame?.nonce !== 'string' || !/^[0-9a-f]{64}$/.test(frame.nonce) || typeof frame?.proof !== 'string') return null
  const serverProof = fromHex(frame.proof)
  if (!serverProof) return null
  const key = await tokenKey(token)
  const genuine = await crypto.subtle.verify('HMAC', key, serverProof, proofMessage('server', host, pageNonce, frame.nonce))
  if (!genuine) return null
  return hex(await crypto.subtle.sign('HMAC', key, proofMessage('page', host, pageNonce, frame.nonce)))
}

export class Bridge {
  private socket: WebSocket | null = null
  private open = false
  private nextId = 1
  private readonly pending = new Map<number, Pending>()
  private readonly listeners = new Map<string, Set<Listener>>()
  private retryTimer: ReturnType<typeof setTimeout> | null = null
  private retryMs: number
  private state: LinkState
  private everOpen = false
  private readonly stateListeners = new Set<(state: LinkState, reopened: boolean) => void>()

  constructor(private readonly options: BridgeOptions) {
    this.retryMs = options.retryMinMs ?? 250
    this.state = options.token ? 'connecting' : 'no-token'
  }

  linkState(): LinkState {
    return this.state
  }

  // Called on every change of the link state; `reopened` is true when the
  // link opens again after it had been open before.
  onLinkState(callback: (state: LinkState, reopened: boolean) => void): () => void {
    this.stateListeners.add(callback)
    return () => this.stateListeners.delete(callback)
  }

  private setState(state: LinkState, reopened = false): void {
    if (state === this.state) return
    this.state = state
    for (const callback of [...this.stateListeners]) callback(state, reopened)
  }

  invoke<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    if (!this.options.token) return Promise.reject(new Error(NO_TOKEN_TEXT))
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
    const token = this.options.token as string
    const host = new URL(this.options.url).host
    const pageNonce = freshNonce()
    const socket = new Impl(this.options.url, [BRIDGE_PROTOCOL, `nonce.${pageNonce}`])
    this.socket = socket
    // Open once the client has taken our proof; before that only its
    // challenge and then its welcome are read.
    let opened = false
    let step: 'challenge' | 'sending' | 'welcome' = 'challenge'
    let impostor = false
    let proofTimer: ReturnType<typeof setTimeout> | null = null
    const giveUp = (notOurs: boolean) => {
      if (proofTimer) clearTimeout(proofTimer)
      impostor = notOurs
      socket.close()
      // A socket that never opened may not report its close; end it here.
      if (this.socket === socket) this.closed(false, impostor)
    }
    socket.onopen = () => {
      proofTimer = setTimeout(() => giveUp(false), this.options.proofTimeoutMs ?? 10000)
    }
    socket.onmessage = (message: MessageEvent) => {
      if (opened) {
        this.receive(message.data)
        return
      }
      let frame: any
      try {
        frame = JSON.parse(String(message.data))
      } catch {
        frame = null
      }
      if (step === 'challenge' && frame?.type === 'challenge') {
        step = 'sending'
        answerChallenge(token, host, pageNonce, frame).then(
          (proof) => {
            if (this.socket !== socket) return
            if (proof === null) giveUp(true)
            else {
              step = 'welcome'
              socket.send(JSON.stringify({ type: 'proof', proof }))
            }
          },
          () => giveUp(false),
        )
      } else if (step === 'welcome' && frame?.type === 'welcome') {
        if (proofTimer) clearTimeout(proofTimer)
        opened = true
        this.open = true
        this.retryMs = this.options.retryMinMs ?? 250
        const reopened = this.everOpen
        this.everOpen = true
        this.setState('open', reopened)
        this.flush()
      } else {
        giveUp(step === 'challenge')
      }
    }
    socket.onclose = () => {
      if (proofTimer) clearTimeout(proofTimer)
      if (this.socket === socket) this.closed(opened, impostor)
    }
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

  private closed(opened: boolean, impostor = false): void {
    this.socket = null
    this.open = false
    // Whatever answered there does not hold our token.
    if (impostor) this.setState('refused')
    else if (opened || !this.options.serverAnswers) this.setState('down')
    else {
      // Refused before it opened: either nobody listens or our token is not taken.
      this.options.serverAnswers().then(
        (answers) => {
          if (!this.open) this.setState(answers ? 'refused' : 'down')
        },
        () => {
          if (!this.open) this.setState('down')
        },
      )
    }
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

async function pageServerAnswers(): Promise<boolean> {
  try {
    const res = await fetch('./', { method: 'HEAD', cache: 'no-store' })
    return res.ok
  } catch {
    return false
  }
}

function bridge(): Bridge {
  if (!defaultBridge) {
    defaultBridge = new Bridge({
      url: `ws://${location.host}/bridge`,
      token: tokenFromHash(location.hash),
      serverAnswers: pageServerAnswers,
    })
  }
  return defaultBridge
}

// The link state of the page's bridge and its changes.
export function linkState(): LinkState {
  return bridge().linkState()
}
export function onLinkState(callback: (state: LinkState, reopened: boolean) => void): () => void {
  return bridge().onLinkState(callback)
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
  const text =
    error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string'
      ? (error as { message: string }).message
      : String(error)
  // A client older than the page answers the bridge's own words; the user gets ours.
  return UNKNOWN_COMMAND.test(text) ? UNSUPPORTED_TEXT : text
}

const UNKNOWN_COMMAND = /^command \S+ not found$/
export const UNSUPPORTED_TEXT = '当前客户端版本暂不支持该操作'
