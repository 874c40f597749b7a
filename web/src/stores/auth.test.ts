import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, callsOf, deferred, fails, resetBridge, settle } from '../testing/fakeBridge'
import { PROFILE_WAIT_MS, useAuthStore, wechatPollOutcome, type UserProfile } from './auth'
import { startWechatLoginPoll, stopWechatLoginPoll } from './wechatPoll'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))

const profile = (phoneBound: boolean): UserProfile => ({
  phone: phoneBound ? '13800138000' : null,
  nickname: 'n',
  avatarUrl: null,
  phoneBound,
  wechatBound: true,
  wechatPayStatus: null,
})

const auth = () => useAuthStore.getState()
const poll = (url: string) => startWechatLoginPoll(url, wechatPollOutcome)

beforeEach(() => {
  resetBridge()
  useAuthStore.setState(useAuthStore.getInitialState(), true)
})
afterEach(() => {
  stopWechatLoginPoll()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('busy account actions', () => {
  const cases = [
    { name: 'sendSms', command: 'send_sms', run: () => auth().sendSms('13800138000') },
    { name: 'login', command: 'login', run: () => auth().login('13800138000', '123456') },
    { name: 'bindPhone', command: 'bind_phone', run: () => auth().bindPhone('13800138000', '1') },
    { name: 'wechatAuthorize', command: 'wechat_authorize', run: () => auth().wechatAuthorize('supplier') },
    { name: 'wechatBindUrl', command: 'wechat_bind_url', run: () => auth().wechatBindUrl('supplier') },
    { name: 'wechatUnbind', command: 'wechat_unbind', run: () => auth().wechatUnbind() },
  ]

  it.each(cases)('$name: loading while it runs, the native text kept and rethrown', async ({ command, run }) => {
    useAuthStore.setState({ error: 'old' })
    const reply = deferred()
    answer({ [command]: () => reply.promise })
    const pending = run()
    expect(auth()).toMatchObject({ loading: true, error: null })
    reply.reject({ message: '验证码错误' })
    await expect(pending).rejects.toEqual({ message: '验证码错误' })
    expect(auth()).toMatchObject({ loading: false, error: '验证码错误', loggedIn: false })
  })

  it('login sends phone and code and marks the user logged in', async () => {
    answer({ login: () => null })
    await auth().login('13800138000', '123456')
    expect(callsOf('login')[0].args).toEqual({ phone: '13800138000', code: '123456' })
    expect(auth()).toMatchObject({ loggedIn: true, loading: false, error: null })
  })

  it.each([
    { name: 'login', command: 'login', run: () => auth().login('13800138000', '123456') },
    { name: 'loginWithWechat', command: 'login_with_wechat', run: () => auth().loginWithWechat('t', 'r') },
  ])('$name: a login the client could not store lets the user in with the warning', async ({ command, run }) => {
    const text = '登录信息保存失败，重启后需要重新登录: Operation not permitted'
    answer({ [command]: fails(text), is_logged_in: () => true, get_user_info: () => profile(true) })
    await run()
    expect(auth()).toMatchObject({ loggedIn: true, loading: false, error: null, loginWarning: text })
    auth().dismissLoginWarning()
    expect(auth().loginWarning).toBeNull()
  })

  it('a failed WeChat authorisation leaves the WeChat state in error', async () => {
    answer({ wechat_authorize: fails('获取微信授权URL失败') })
    await expect(auth().wechatAuthorize('supplier')).rejects.toBeTruthy()
    expect(auth()).toMatchObject({ wechatStatus: 'error', error: '获取微信授权URL失败' })
  })

  it('bindPhone and the unbinds refresh the profile', async () => {
    answer({ bind_phone: () => null, wechat_pay_unbind: () => null, get_user_info: () => profile(true) })
    await auth().bindPhone('13800138000', '123456')
    await auth().wechatPayUnbind()
    expect(callsOf('get_user_info')).toHaveLength(2)
    expect(auth().profile).toEqual(profile(true))
  })
})

describe('logout', () => {
  it('clears the login and the WeChat state', async () => {
    useAuthStore.setState({
      loggedIn: true,
      profile: profile(true),
      wechatStatus: 'error',
      wechatMessage: 'x',
      error: 'y',
      phoneBindGuide: true,
    })
    answer({ logout: () => null })
    await auth().logout()
    expect(auth()).toMatchObject({
      loggedIn: false,
      profile: null,
      wechatStatus: 'idle',
      wechatMessage: null,
      error: null,
      phoneBindGuide: false,
    })
  })

  it('a failed logout leaves everything as it was', async () => {
    useAuthStore.setState({ loggedIn: true, profile: profile(true) })
    answer({ logout: fails('x') })
    await expect(auth().logout()).rejects.toBeTruthy()
    expect(auth()).toMatchObject({ loggedIn: true, profile: profile(true) })
  })

  it('a logout the client could not keep still logs out, with its text on the login screen', async () => {
    const text = '退出登录未能保存，重启后将恢复原登录: Operation not permitted'
    useAuthStore.setState({ loggedIn: true, profile: profile(true), loginWarning: 'old' })
    answer({ logout: fails(text), is_logged_in: () => false })
    await auth().logout()
    expect(auth()).toMatchObject({ loggedIn: false, profile: null, error: text, loginWarning: null })
  })

  it('stops a running WeChat poll', async () => {
    vi.useFakeTimers()
    answer({ logout: () => null, wechat_login_status: () => ({ status: 'pending' }) })
    poll('https://open.example/qr?state=s1')
    await auth().logout()
    await vi.advanceTimersByTimeAsync(10_000)
    expect(callsOf('wechat_login_status')).toHaveLength(0)
  })
})

describe('fetchProfile', () => {
  it('keeps the profile, or null when the call fails', async () => {
    answer({ get_user_info: () => profile(false) })
    await auth().fetchProfile()
    expect(auth().profile).toEqual(profile(false))
    answer({ get_user_info: fails('网络错误: x') })
    await auth().fetchProfile()
    expect(auth().profile).toBeNull()
    expect(auth().error).toBeNull()
  })
})

describe('loginWithWechat', () => {
  it.each([
    { name: 'an account without a phone gets the binding guide', info: () => profile(false), guide: true },
    { name: 'an account with a phone does not', info: () => profile(true), guide: false },
    { name: 'no profile known, no guide', info: fails('x'), guide: false },
  ])('$name', async ({ info, guide }) => {
    useAuthStore.setState({ wechatStatus: 'error', wechatMessage: 'old' })
    answer({ login_with_wechat: () => null, get_user_info: info })
    await auth().loginWithWechat('tok', null)
    expect(callsOf('login_with_wechat')[0].args).toEqual({ token: 'tok', refreshToken: null })
    expect(auth()).toMatchObject({ loggedIn: true, wechatStatus: 'idle', wechatMessage: null, phoneBindGuide: guide })
  })

  it('waits at most 3 s for the profile', async () => {
    vi.useFakeTimers()
    const info = deferred<UserProfile>()
    answer({ login_with_wechat: () => null, get_user_info: () => info.promise })
    const done = auth().loginWithWechat('tok', 'ref')
    await vi.advanceTimersByTimeAsync(PROFILE_WAIT_MS - 1)
    expect(auth().loggedIn).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    await done
    expect(auth()).toMatchObject({ loggedIn: true, phoneBindGuide: false })
    info.resolve(profile(false))
    await settle()
    expect(auth().profile).toEqual(profile(false)) // arrives later, without the guide
    expect(auth().phoneBindGuide).toBe(false)
  })

  it('a refused token sets the error and the WeChat error state without a WeChat message', async () => {
    answer({ login_with_wechat: fails('获取节点Token失败') })
    await expect(auth().loginWithWechat('tok', null)).rejects.toBeTruthy()
    expect(auth()).toMatchObject({
      loggedIn: false,
      wechatStatus: 'error',
      wechatMessage: null,
      error: '获取节点Token失败',
    })
  })
})

describe('handleWechatCallback', () => {
  it.each([
    { url: 'velmorastic://wechat?wechat_bind=success', profileFetched: true, logged: null },
    { url: 'velmorastic://wechat?wechat_error=already_bound', profileFetched: false, logged: ['微信绑定回流失败', '该微信已绑定其他账号'] },
    { url: 'velmorastic://wechat?wechat_error=quota', profileFetched: false, logged: ['微信绑定回流失败', 'quota'] },
    { url: 'velmorastic://wechat?wechat_bind=failed', profileFetched: false, logged: null },
    { url: 'not a url', profileFetched: false, logged: ['微信回流参数解析失败', 'not a url'] },
  ])('$url', async ({ url, profileFetched, logged }) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    answer({ get_user_info: () => profile(true) })
    await auth().handleWechatCallback(url)
    expect(callsOf('get_user_info')).toHaveLength(profileFetched ? 1 : 0)
    if (logged) expect(warn).toHaveBeenCalledWith(...logged)
    else expect(warn).not.toHaveBeenCalled()
    expect(auth().error).toBeNull() // nothing is shown
  })
})
