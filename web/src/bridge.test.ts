import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { BRIDGE_PROTOCOL, Bridge, BridgeDisconnected, DISCONNECTED_TEXT, NO_TOKEN_TEXT, UNSUPPORTED_TEXT, errorText, tokenFromHash, type LinkState } from './bridge'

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
  open() {
    this.onopen?.()
  }
  answer(id: number, ok: boolean, value: unknown) {
    this.onmessage?.({ data: JSON.stringify({ type: 'answer', id, ok, value }) })
  }
  event(name: string, payload: unknown) {
    this.onmessage?.({ data: JSON.stringify({ type: 'event', name, payload }) })
  }
  close() {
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
  vi.useFakeTimers()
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
  it('offers the token as a subprotocol, never in the URL', () => {
    void makeBridge('s3cret').invoke('get_app_version')
    expect(lastSocket().url).toBe('ws://127.0.0.1:9/bridge')
    expect(lastSocket().protocols).toEqual([BRIDGE_PROTOCOL, 'token.s3cret'])
  })

  it('sends queued calls once open and settles each by its id', async () => {
    const bridge = makeBridge()
    const version = bridge.invoke('get_app_version')
    const save = bridge.invoke('save_config_cmd', { modelsDir: '' })
    const socket = lastSocket()
    expect(socket.sent).toEqual([])
    socket.open()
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
    lastSocket().open()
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
  it('delivers events by name until unsubscribed', () => {
    const bridge = makeBridge()
    const got: unknown[] = []
    const off = bridge.listen('deep-link://new-url', (p) => got.push(p))
    bridge.listen('app-quit', () => got.push('quit'))
    const socket = lastSocket()
    socket.open()
    socket.event('deep-link://new-url', ['velmorastic://cb?wechat_bind=success'])
    socket.event('ws-status-changed', { status: 'connected' })
    off()
    socket.event('deep-link://new-url', ['velmorastic://again'])
    socket.event('app-quit', null)
    expect(got).toEqual([['velmorastic://cb?wechat_bind=success'], 'quit'])
  })

  it('reconnects with growing pauses while someone listens', () => {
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
    lastSocket().open()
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
    lastSocket().open()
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
    lastSocket().open()
    expect(seen).toEqual(['open', 'down', 'refused', 'open again'])
  })

  it('starts as no-token without a token and never connects', () => {
    const bridge = makeBridge(null)
    bridge.listen('ws-status-changed', () => {})
    expect(bridge.linkState()).toBe('no-token')
    expect(FakeSocket.all).toHaveLength(0)
  })
})
