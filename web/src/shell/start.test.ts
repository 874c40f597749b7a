import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))

// Every test starts a fresh page: new stores, a new start, a new fake bridge.
async function freshPage(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  vi.resetModules()
  const bridge = await import('../testing/fakeBridge')
  bridge.resetBridge()
  bridge.answer({
    is_logged_in: () => false,
    deep_link_get_current: () => null,
    get_concurrency_mode: () => 'idle',
    get_user_info: () => ({ phone: '138', nickname: 'n', avatarUrl: null, phoneBound: true, wechatBound: false, wechatPayStatus: null }),
    get_version_policy: () => ({ minVersion: '0.4.0', latestVersion: '0.4.9', mustUpdate: false, downloadUrl: 'https://d.example/v' }),
    check_engine_update: () => null,
    updater_check: () => null,
    ...answers,
  })
  const start = await import('./start')
  const { useAuthStore } = await import('../stores/auth')
  const { useShellStore } = await import('../stores/shell')
  const { useUpdateStore } = await import('../stores/update')
  start.startShell()
  await bridge.settle()
  return { ...bridge, ...start, useAuthStore, useShellStore, useUpdateStore }
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('start', () => {
  it('asks for the login first and fetches nothing else while logged out', async () => {
    const page = await freshPage({})
    expect(page.journal[0]).toBe('invoke is_logged_in')
    expect(page.useAuthStore.getState().loggedIn).toBe(false)
    for (const name of ['get_user_info', 'get_version_policy', 'check_engine_update', 'updater_check']) {
      expect(page.callsOf(name)).toHaveLength(0)
    }
    for (const event of ['app-quit', 'auth-expired', 'deep-link://new-url', 'engine-upgraded', 'ws-status-changed']) {
      expect(page.listenerCount(event)).toBe(1)
    }
  })

  it('reads the node status at start and again when the link to the client comes back', async () => {
    const joined = { ws_status: 'connected', node_id: 12, active_tasks: 1, effective_concurrency: 4, external_load_paused: false, loaded_model: 'm', loaded_engines: [] }
    const page = await freshPage({ get_node_status: () => joined })
    const { useNodeStore } = await import('../stores/node')
    expect(useNodeStore.getState()).toMatchObject({ ws_status: 'connected', node_id: 12 })
    expect(page.callsOf('get_node_info')).toHaveLength(0)

    page.setLink('open')
    page.setLink('down')
    page.answer({ get_node_status: () => ({ ...joined, ws_status: 'disconnected', node_id: null }), is_logged_in: () => true })
    page.setLink('open', true)
    await page.settle()
    expect(useNodeStore.getState()).toMatchObject({ ws_status: 'disconnected', node_id: null })
    expect(page.callsOf('get_node_status')).toHaveLength(2)
    expect(page.callsOf('is_logged_in')).toHaveLength(2)
    expect(page.useAuthStore.getState().loggedIn).toBe(true)
  })

  it('with stored credentials: profile, version policy, engine update and update check', async () => {
    const page = await freshPage({ is_logged_in: () => true })
    expect(page.useAuthStore.getState().loggedIn).toBe(true)
    for (const name of ['get_user_info', 'get_version_policy', 'check_engine_update', 'updater_check']) {
      expect(page.callsOf(name)).toHaveLength(1)
    }
    expect(page.useShellStore.getState()).toMatchObject({ forcedUpdate: null, page: 'home' })
  })

  it('a policy that demands an update forces the update screen for good', async () => {
    const page = await freshPage({
      is_logged_in: () => true,
      get_version_policy: () => ({ minVersion: '0.5.0', latestVersion: '0.5.1', mustUpdate: true, downloadUrl: 'https://d.example/v' }),
    })
    expect(page.useShellStore.getState().forcedUpdate).toEqual({ latestVersion: '0.5.1', downloadUrl: 'https://d.example/v' })
    page.answer({ logout: () => null, get_version_policy: () => ({ minVersion: '0', latestVersion: '9', mustUpdate: true, downloadUrl: '' }) })
    await page.useAuthStore.getState().logout()
    page.useAuthStore.setState({ loggedIn: true })
    await page.settle()
    expect(page.useShellStore.getState().forcedUpdate).toEqual({ latestVersion: '0.5.1', downloadUrl: 'https://d.example/v' })
  })

  it('failed policy and engine checks let the user in and only log', async () => {
    const page = await freshPage({
      is_logged_in: () => true,
      get_version_policy: page_fail('网络错误: x'),
      check_engine_update: page_fail('未登录'),
    })
    expect(page.useShellStore.getState().forcedUpdate).toBeNull()
    expect(console.warn).toHaveBeenCalledWith('版本策略检查失败，fail-open 放行', { message: '网络错误: x' })
    expect(console.warn).toHaveBeenCalledWith('引擎升级检查失败', { message: '未登录' })
  })

  it('repeats the update check every 3 hours until logout', async () => {
    vi.useFakeTimers()
    const page = await freshPage({ is_logged_in: () => true, logout: () => null })
    expect(page.callsOf('updater_check')).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(page.UPDATE_CHECK_INTERVAL_MS)
    await vi.advanceTimersByTimeAsync(page.UPDATE_CHECK_INTERVAL_MS)
    expect(page.callsOf('updater_check')).toHaveLength(3)
    await page.useAuthStore.getState().logout()
    await vi.advanceTimersByTimeAsync(3 * page.UPDATE_CHECK_INTERVAL_MS)
    expect(page.callsOf('updater_check')).toHaveLength(3)
  })

  it('a WeChat login without a bound phone moves to the account page; it survives logout and login', async () => {
    const page = await freshPage({
      login_with_wechat: () => null,
      get_user_info: () => ({ phone: null, nickname: 'n', avatarUrl: null, phoneBound: false, wechatBound: true, wechatPayStatus: null }),
      logout: () => null,
      login: () => null,
    })
    await page.useAuthStore.getState().loginWithWechat('t', null)
    expect(page.useShellStore.getState().page).toBe('account')
    await page.useAuthStore.getState().logout()
    await page.useAuthStore.getState().login('13800138000', '123456')
    expect(page.useShellStore.getState().page).toBe('account')
  })
})

describe('shell events', () => {
  it('auth-expired stops the node, logs out and says why', async () => {
    const page = await freshPage({ is_logged_in: () => true, stop_node: page_fail('x'), logout: () => null })
    page.emit('auth-expired', null)
    await page.settle()
    expect(page.journal.filter((j) => /stop_node|logout/.test(j))).toEqual(['invoke stop_node', 'invoke logout'])
    expect(page.useAuthStore.getState()).toMatchObject({ loggedIn: false, error: page.AUTH_EXPIRED_TEXT })
  })

  it('app-quit stops the node', async () => {
    const page = await freshPage({ stop_node: () => null })
    page.emit('app-quit', null)
    await page.settle()
    expect(page.callsOf('stop_node')).toHaveLength(1)
  })

  it('deep links, at start and later, go to the WeChat callback', async () => {
    const page = await freshPage({ deep_link_get_current: () => ['velmorastic://wechat?wechat_bind=success'] })
    expect(page.callsOf('get_user_info')).toHaveLength(1)
    page.emit('deep-link://new-url', ['velmorastic://wechat?wechat_bind=success', 'velmorastic://other'])
    page.emit('deep-link://new-url', [])
    await page.settle()
    expect(page.callsOf('get_user_info')).toHaveLength(2)
  })

  it('engine-upgraded shows the notice for 6 s', async () => {
    vi.useFakeTimers()
    const page = await freshPage({})
    page.emit('engine-upgraded', { version: 'b6500' })
    expect(page.useShellStore.getState().engineUpgradedVersion).toBe('b6500')
    await vi.advanceTimersByTimeAsync(4000)
    page.emit('engine-upgraded', { version: 'b6501' }) // a new notice starts its own 6 s
    await vi.advanceTimersByTimeAsync(4000)
    expect(page.useShellStore.getState().engineUpgradedVersion).toBe('b6501')
    await vi.advanceTimersByTimeAsync(2000)
    expect(page.useShellStore.getState().engineUpgradedVersion).toBeNull()
  })
})

function page_fail(message: string) {
  return () => {
    throw { message }
  }
}
