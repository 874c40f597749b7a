import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, callsOf, deferred, fails, resetBridge } from '../testing/fakeBridge'
import { useAuthStore, wechatPollOutcome } from './auth'
import {
  QR_EXPIRED_TEXT,
  WECHAT_POLL_INTERVAL_MS,
  WECHAT_POLL_LIMIT_MS,
  startWechatLoginPoll,
  stopWechatLoginPoll,
} from './wechatPoll'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))

const AUTH_URL = 'https://open.weixin.example/connect/qrconnect?appid=a&state=st%20%261#wechat_redirect'
const status = (s: Record<string, unknown>) => ({ token: null, refreshToken: null, errorKey: null, ...s })

// Answers the status polls in turn; the last answer repeats.
function statusReplies(...replies: Array<Record<string, unknown> | 'fail'>) {
  let i = 0
  answer({
    wechat_login_status: () => {
      const r = replies[Math.min(i++, replies.length - 1)]
      if (r === 'fail') throw { message: '网络错误: timeout' }
      return status(r)
    },
  })
}

const tick = () => vi.advanceTimersByTimeAsync(WECHAT_POLL_INTERVAL_MS)
const auth = () => useAuthStore.getState()
const poll = (url: string) => startWechatLoginPoll(url, wechatPollOutcome)

beforeEach(() => {
  vi.useFakeTimers()
  resetBridge()
  useAuthStore.setState({ ...useAuthStore.getInitialState(), wechatStatus: 'waiting' }, true)
  answer({ login_with_wechat: () => null, get_user_info: fails('x') })
})
afterEach(() => {
  stopWechatLoginPoll()
  vi.useRealTimers()
})

describe('WeChat login poll', () => {
  it('asks with the URL state every 3 s and logs in once the platform reports success', async () => {
    statusReplies({ status: 'pending' }, { status: 'pending' }, { status: 'success', token: 't1', refreshToken: 'r1' })
    poll(AUTH_URL)
    await vi.advanceTimersByTimeAsync(WECHAT_POLL_INTERVAL_MS - 1)
    expect(callsOf('wechat_login_status')).toHaveLength(0)
    await tick()
    await tick()
    expect(callsOf('login_with_wechat')).toHaveLength(0)
    await tick()
    expect(callsOf('wechat_login_status').map((c) => c.args)).toEqual([{ state: 'st &1' }, { state: 'st &1' }, { state: 'st &1' }])
    expect(callsOf('login_with_wechat')[0].args).toEqual({ token: 't1', refreshToken: 'r1' })
    expect(auth()).toMatchObject({ loggedIn: true, wechatStatus: 'idle' })
    await tick()
    expect(callsOf('wechat_login_status')).toHaveLength(3) // stopped
  })

  it.each([
    { reply: { status: 'expired' }, text: '登录已过期，请重新扫码' },
    { reply: { status: 'failed', errorKey: 'not_bound' }, text: '该微信登录暂不可用，请重试或使用手机号登录' },
    { reply: { status: 'failed', errorKey: 'internal_error' }, text: '服务器错误，请重试' },
    { reply: { status: 'failed', errorKey: 'toString' }, text: '登录失败，请重试' },
    { reply: { status: 'failed' }, text: '登录失败，请重试' },
    { reply: { status: 'success' }, text: '登录失败，请重试' },
    { reply: { status: 'success', errorKey: 'already_bound' }, text: '该微信已绑定其他账号' },
  ])('$reply.status $reply.errorKey ends the poll with "$text"', async ({ reply, text }) => {
    statusReplies(reply)
    poll(AUTH_URL)
    await tick()
    await tick()
    expect(callsOf('wechat_login_status')).toHaveLength(1)
    expect(callsOf('login_with_wechat')).toHaveLength(0)
    expect(auth()).toMatchObject({ wechatStatus: 'error', wechatMessage: text, error: text, loggedIn: false })
  })

  it('dismissing the WeChat failure clears its text, and the error only when it is that text', async () => {
    for (const { error, left } of [
      { error: QR_EXPIRED_TEXT, left: null },
      { error: '验证码错误', left: '验证码错误' },
    ]) {
      useAuthStore.setState({ wechatStatus: 'error', wechatMessage: QR_EXPIRED_TEXT, error })
      auth().dismissWechatError()
      expect(auth()).toMatchObject({ wechatMessage: null, error: left })
    }
  })

  it('a failed call ends that tick only', async () => {
    statusReplies('fail', 'fail', { status: 'success', token: 't' })
    poll(AUTH_URL)
    await tick()
    await tick()
    expect(auth().wechatStatus).toBe('waiting')
    await tick()
    expect(auth().loggedIn).toBe(true)
  })

  it('reports the expired QR code at the first tick after 240 s', async () => {
    statusReplies({ status: 'pending' })
    poll(AUTH_URL)
    await vi.advanceTimersByTimeAsync(WECHAT_POLL_LIMIT_MS)
    expect(auth().wechatStatus).toBe('waiting')
    const asked = callsOf('wechat_login_status').length
    await tick()
    expect(callsOf('wechat_login_status')).toHaveLength(asked) // no call past the deadline
    expect(auth()).toMatchObject({ wechatStatus: 'error', wechatMessage: QR_EXPIRED_TEXT, error: QR_EXPIRED_TEXT })
  })

  it('does not start without a state in the URL', async () => {
    statusReplies({ status: 'pending' })
    poll('https://open.weixin.example/connect/qrconnect?appid=a')
    poll('::not a url')
    await tick()
    expect(callsOf('wechat_login_status')).toHaveLength(0)
    expect(auth().wechatStatus).toBe('waiting')
  })

  it('a new poll replaces the running one, and a late reply of the old one is ignored', async () => {
    const late = deferred()
    answer({ wechat_login_status: ({ state }) => (state === 'old' ? late.promise : status({ status: 'pending' })) })
    poll('https://w.example/?state=old')
    await tick()
    poll('https://w.example/?state=new')
    late.resolve(status({ status: 'expired' }))
    await tick()
    await tick()
    expect(callsOf('wechat_login_status').map((c) => c.args.state)).toEqual(['old', 'new', 'new'])
    expect(auth().wechatStatus).toBe('waiting')
  })

  it('an SMS login stops the poll', async () => {
    statusReplies({ status: 'pending' })
    answer({ login: () => null })
    poll(AUTH_URL)
    await tick()
    await auth().login('13800138000', '123456')
    await tick()
    await tick()
    expect(callsOf('wechat_login_status')).toHaveLength(1)
  })

  it('wechatAuthorize waits for the scan and starts the poll on the returned URL', async () => {
    useAuthStore.setState({ wechatStatus: 'error', wechatMessage: 'old' })
    answer({ wechat_authorize: () => AUTH_URL })
    statusReplies({ status: 'pending' })
    await expect(auth().wechatAuthorize('supplier')).resolves.toBe(AUTH_URL)
    expect(callsOf('wechat_authorize')[0].args).toEqual({ role: 'supplier' })
    expect(auth()).toMatchObject({ wechatStatus: 'waiting', wechatMessage: null, loading: false })
    await tick()
    expect(callsOf('wechat_login_status')).toHaveLength(1)
  })
})
