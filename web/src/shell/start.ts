// What the page does once when it starts, and each time the user logs in.
import { invoke, listen } from '../bridge'
import { currentDeepLinks } from '../services/platform'
import { useAuthStore } from '../stores/auth'
import { followLink } from '../stores/link'
import { registerNodeListeners } from '../stores/listeners'
import { useNodeStore } from '../stores/node'
import { useShellStore } from '../stores/shell'
import { useUpdateStore } from '../stores/update'

export const AUTH_EXPIRED_TEXT = '登录已过期，请重新登录'
// The self-update check repeats this often while the user is logged in.
export const UPDATE_CHECK_INTERVAL_MS = 3 * 60 * 60 * 1000

interface VersionCheck {
  minVersion: string
  latestVersion: string
  mustUpdate: boolean
  downloadUrl: string
}

let updateTimer: ReturnType<typeof setInterval> | null = null

function stopUpdateChecks(): void {
  if (updateTimer !== null) clearInterval(updateTimer)
  updateTimer = null
}

function onLoggedIn(): void {
  void useAuthStore.getState().fetchProfile()
  invoke<VersionCheck>('get_version_policy').then(
    (policy) => {
      if (policy.mustUpdate) {
        useShellStore.getState().forceUpdate({ latestVersion: policy.latestVersion, downloadUrl: policy.downloadUrl })
      }
    },
    (e) => console.warn('版本策略检查失败，fail-open 放行', e),
  )
  invoke('check_engine_update').catch((e) => console.warn('引擎升级检查失败', e))
  const runCheck = () => void useUpdateStore.getState().runCheck()
  runCheck()
  stopUpdateChecks()
  updateTimer = setInterval(runCheck, UPDATE_CHECK_INTERVAL_MS)
}

async function onAuthExpired(): Promise<void> {
  await useNodeStore.getState().stopNode()
  try {
    await useAuthStore.getState().logout()
  } catch (e) {
    console.warn('退出登录失败', e)
  }
  useAuthStore.setState({ error: AUTH_EXPIRED_TEXT })
}

function handleDeepLinks(urls: string[] | null | undefined): void {
  const first = urls?.[0]
  if (first) void useAuthStore.getState().handleWechatCallback(first)
}

// Runs once, before the first render.
export function startShell(): void {
  useAuthStore.subscribe((now, before) => {
    if (now.loggedIn && !before.loggedIn) onLoggedIn()
    if (!now.loggedIn && before.loggedIn) stopUpdateChecks()
  })

  useAuthStore
    .getState()
    .checkLogin()
    .catch((e) => console.warn('登录状态查询失败', e))
  registerNodeListeners()
  // Every view starts from the node's own state, and takes it up again after
  // the link to the client was lost (events may have been missed meanwhile).
  const readNodeStatus = () => void useNodeStore.getState().readStatus().catch(() => {})
  readNodeStatus()
  followLink(() => {
    useAuthStore
      .getState()
      .checkLogin()
      .catch((e) => console.warn('登录状态查询失败', e))
    readNodeStatus()
  })
  listen('app-quit', () => void useNodeStore.getState().stopNode())
  listen('auth-expired', () => void onAuthExpired())
  currentDeepLinks().then(handleDeepLinks, (e) => console.warn('深度链接查询失败', e))
  listen<string[]>('deep-link://new-url', handleDeepLinks)
  listen<{ version: string }>('engine-upgraded', ({ version }) => useShellStore.getState().showEngineUpgraded(version))

  useAuthStore.subscribe((now, before) => {
    if (now.phoneBindGuide && !before.phoneBindGuide) useShellStore.getState().navigate('account')
  })
}
