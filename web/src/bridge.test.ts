import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BRIDGE_PROTOCOL, Bridge, BridgeDisconnected, DISCONNECTED_TEXT, NO_TOKEN_TEXT, UNSUPPORTED_TEXT, errorText, tokenFromHash, type LinkState } from './bridge'

const HOST = '127.0.0.1:9'
// The client's side of the proofs, computed apart from the page's code.
async function proof(role: string, token: string, pageNonce: string, serverNonce: string): Promise<string> {
  const encoder = new TextEncoder()
  const key = await crypto.subtle.importKey('raw', encoder.encode(token), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign'])
  const mac = await crypto.subtle.sign('HMAC', key, encoder.encode(`velmorastic-bridge ${role}\n${HOST}\n${pageNonce}\n${serverNonce}`))
  return [...new Uint8Array(mac)].map((b) => b.toString(16).padStart(2, '0')).join('')
}
const SERVER_NONCE = 'e'.repeat(64)

// Real turns of the event loop (setImmediate is not faked), for WebCrypto's work to finish.
const nextTurn = (globalThis as unknown as { setImmediate: (fn: () => void) => void }).setImmediate
async function until(condition: () => boolean) {
  const giveUpAt = performance.now() + 5000
  while (!condition() && performance.now() < giveUpAt) await new Promise<void>((r) => nextTurn(() => r()))
  return condition()
}

// A WebSocket stand-in the test drives by hand.
class FakeSocket {
  static all: FakeSocket[] = []
  sent: string[] = []
  onopen: (() => void) | null = null
  onmessage: ((m: { data: string }) => void) | null = null
  onclose: (() => void) | null = null
  onerror: (() => void) | null = null
  constructor(
    readonly url: string,
    readonly protocols: string[],
  ) {
    FakeSocket.all.push(this)
  }
  send(text: string) {
    this.sent.push(text)
  }
  closedByPage = false
  open() {
    this.onopen?.()
  }
  get pageNonce() {
    return this.protocols[1].replace(/^nonce\./, '')
  }
  frame(value: unknown) {
    this.onmessage?.({ data: JSON.stringify(value) })
  }
  async challenge(token: string, serverProof?: string) {
    const made = serverProof ?? (await proof('server', token, this.pageNonce, SERVER_NONCE))
    this.frame({ type: 'challenge', nonce: SERVER_NONCE, proof: made })
  }
  // What the client does: open, challenge, check the page's proof, welcome.
  async accept(token = 'abc') {
    this.open()
    await this.challenge(token)
    const proved = await until(() => this.sent.length > 0)
    expect(proved, 'the page answers the challenge').toBe(true)
    expect(JSON.parse(this.sent[0])).toEqual({ type: 'proof', proof: await proof('page', token, this.pageNonce, SERVER_NONCE) })
    this.sent.shift()
    this.frame({ type: 'welcome' })
  }
  answer(id: number, ok: boolean, value: unknown) {
    this.onmessage?.({ data: JSON.stringify({ type: 'answer', id, ok, value }) })
  }
  event(name: string, payload: unknown) {
    this.onmessage?.({ data: JSON.stringify({ type: 'event', name, payload }) })
  }
  close() {
    this.closedByPage = true
    this.onclose?.()
  }
}

function makeBridge(token: string | null = 'abc', serverAnswers?: () => Promise<boolean>) {
  return new Bridge({
    url: 'ws://127.0.0.1:9/bridge',
    token,
    serverAnswers,
    WebSocketImpl: FakeSocket as unknown as typeof WebSocket,
    retryMinMs: 100,
    retryMaxMs: 400,
  })
}

const lastSocket = () => FakeSocket.all[FakeSocket.all.length - 1]
const frames = (s: FakeSocket) => s.sent.map((t) => JSON.parse(t))

beforeEach(() => {
  FakeSocket.all = []
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
})
afterEach(() => {
  vi.useRealTimers()
})

describe('tokenFromHash', () => {
  it.each([
    ['#token=0f1e', '0f1e'],
    ['#a=1&token=xy', 'xy'],
    ['#token=', null],
    ['', null],
    ['#tok=1', null],
  ])('%s', (hash, want) => {
    expect(tokenFromHash(hash)).toBe(want)
  })
})

describe('invoke', () => {
  it('offers a fresh nonce, never the token, and sends nothing to a server that cannot prove the token', async () => {
    const bridge = makeBridge('s3cret')
    void bridge.invoke('get_app_version').catch(() => {})
    const first = lastSocket()
    expect(first.url).toBe('ws://127.0.0.1:9/bridge')
    expect(first.protocols[0]).toBe(BRIDGE_PROTOCOL)
    expect(first.protocols[1]).toMatch(/^nonce\.[0-9a-f]{64}$/)
    expect(first.protocols.join()).not.toContain('s3cret')
    // A listener in the client's place: a made-up proof, then one keyed by another token.
    first.open()
    await first.challenge('s3cret', 'ab'.repeat(32))
    expect(await until(() => first.closedByPage)).toBe(true)
    expect(first.sent).toEqual([])
    expect(bridge.linkState()).toBe('refused')

    void bridge.invoke('get_app_version').catch(() => {})
    const second = lastSocket()
    expect(second.pageNonce).not.toBe(first.pageNonce)
    second.open()
    await second.challenge('other')
    expect(await until(() => second.closedByPage)).toBe(true)
    expect(second.sent).toEqual([])

    // A frame other than the challenge is not answered either.
    void bridge.invoke('get_app_version').catch(() => {})
    const third = lastSocket()
    third.open()
    third.frame({ type: 'answer', id: 1, ok: true, value: 'x' })
    expect(third.closedByPage).toBe(true)
    expect(third.sent).toEqual([])
  })

  it('gives up on a server that opens but never welcomes the page', async () => {
    const bridge = makeBridge()
    const call = bridge.invoke('get_app_version')
    lastSocket().open()
    vi.advanceTimersByTime(10000)
    await expect(call).rejects.toBeInstanceOf(BridgeDisconnected)
  })

  it('sends queued calls once welcomed and settles each by its id', async () => {
    const bridge = makeBridge()
    const version = bridge.invoke('get_app_version')
    const save = bridge.invoke('save_config_cmd', { modelsDir: '' })
    const socket = lastSocket()
    expect(socket.sent).toEqual([])
    await socket.accept()
    const [a, b] = frames(socket)
    expect(a).toEqual({ type: 'invoke', id: a.id, name: 'get_app_version', args: {} })
    expect(b.args).toEqual({ modelsDir: '' })
    socket.answer(b.id, false, 'invalid args `engineDir` for command `save_config_cmd`: …')
    socket.answer(a.id, true, '0.4.9')
    socket.answer(a.id, true, 'a second answer is ignored')
    await expect(version).resolves.toBe('0.4.9')
    await expect(save).rejects.toBe('invalid args `engineDir` for command `save_config_cmd`: …')
    expect(FakeSocket.all).toHaveLength(1)
  })

  it('rejects every pending and queued call when the connection ends', async () => {
    const bridge = makeBridge()
    const sent = bridge.invoke('stop_node')
    await lastSocket().accept()
    lastSocket().close()
    await expect(sent).rejects.toBeInstanceOf(BridgeDisconnected)

    const queued = bridge.invoke('get_config')  // a new connection attempt
    lastSocket().close()
    await expect(queued).rejects.toBeInstanceOf(BridgeDisconnected)
  })

  it('fails at once without a token', async () => {
    await expect(makeBridge(null).invoke('get_app_version')).rejects.toThrow(NO_TOKEN_TEXT)
    expect(FakeSocket.all).toHaveLength(0)
  })
})

describe('listen', () => {
  it('delivers events by name until unsubscribed', async () => {
    const bridge = makeBridge()
    const got: unknown[] = []
    const off = bridge.listen('deep-link://new-url', (p) => got.push(p))
    bridge.listen('app-quit', () => got.push('quit'))
    const socket = lastSocket()
    await socket.accept()
    socket.event('deep-link://new-url', ['velmorastic://cb?wechat_bind=success'])
    socket.event('ws-status-changed', { status: 'connected' })
    off()
    socket.event('deep-link://new-url', ['velmorastic://again'])
    socket.event('app-quit', null)
    expect(got).toEqual([['velmorastic://cb?wechat_bind=success'], 'quit'])
  })

  it('reconnects with growing pauses while someone listens', async () => {
    const bridge = makeBridge()
    const got: unknown[] = []
    bridge.listen('app-quit', (p) => got.push(p))
    lastSocket().close()
    expect(FakeSocket.all).toHaveLength(1)
    vi.advanceTimersByTime(100)
    expect(FakeSocket.all).toHaveLength(2)
    lastSocket().close()
    vi.advanceTimersByTime(150)
    expect(FakeSocket.all).toHaveLength(2)
    vi.advanceTimersByTime(50)
    expect(FakeSocket.all).toHaveLength(3)
    await lastSocket().accept()
    lastSocket().event('app-quit', null)
    expect(got).toEqual([null])
  })
})

describe('errorText', () => {
  it.each([
    [{ message: '模型未加载' }, '模型未加载'],
    ['invalid args `x` for command `y`: z', 'invalid args `x` for command `y`: z'],
    [new BridgeDisconnected(), DISCONNECTED_TEXT],
    [{ message: 'command switch_concurrency_mode_cmd not found' }, UNSUPPORTED_TEXT],
    ['command switch_concurrency_mode_cmd not found', UNSUPPORTED_TEXT],
    [{ message: '模型 command x not found 了' }, '模型 command x not found 了'],
    [42, '42'],
  ])('%o', (error, want) => {
    expect(errorText(error)).toBe(want)
  })
})

describe('link state', () => {
  function follow(bridge: Bridge) {
    const seen: string[] = []
    bridge.onLinkState((state: LinkState, reopened) => seen.push(reopened ? `${state} again` : state))
    return seen
  }

  it('tells a lost client from a refused token and reports the reopening', async () => {
    let serverUp = false
    const bridge = makeBridge('abc', async () => serverUp)
    const seen = follow(bridge)
    bridge.listen('ws-status-changed', () => {})
    expect(bridge.linkState()).toBe('connecting')
    await lastSocket().accept()
    lastSocket().close()  // the client ended
    await vi.advanceTimersByTimeAsync(100)
    lastSocket().close()  // nobody listens
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.linkState()).toBe('down')
    serverUp = true
    await vi.advanceTimersByTimeAsync(200)
    lastSocket().close()  // a client that does not take the token
    await vi.advanceTimersByTimeAsync(0)
    expect(bridge.linkState()).toBe('refused')
    await vi.advanceTimersByTimeAsync(400)
    await lastSocket().accept()
    expect(seen).toEqual(['open', 'down', 'refused', 'open again'])
  })

  it('starts as no-token without a token and never connects', () => {
    const bridge = makeBridge(null)
    bridge.listen('ws-status-changed', () => {})
    expect(bridge.linkState()).toBe('no-token')
    expect(FakeSocket.all).toHaveLength(0)
  })
})
