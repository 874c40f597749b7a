// The WeChat QR login poll: asks the platform every 3 s whether the code in
// the browser was scanned, for at most 240 s. One poll at a time. It reports
// its end through the caller's outcome and knows nothing of the login state.
import { invoke } from '../bridge'
import { wechatErrorText } from '../login/wechatErrors'

export const WECHAT_POLL_INTERVAL_MS = 3000
export const WECHAT_POLL_LIMIT_MS = 240_000

export const QR_EXPIRED_TEXT = '二维码已过期，请重新扫码'
const ATTEMPT_EXPIRED_TEXT = '登录已过期，请重新扫码'
const LOGIN_FAILED_TEXT = '登录失败，请重试'

export interface WechatLoginStatus {
  status: string
  token: string | null
  refreshToken: string | null
  errorKey: string | null
}

// How a poll ends: the platform's tokens of a scanned code, or the text
// that says why there are none.
export interface WechatPollOutcome {
  succeeded: (token: string, refreshToken: string | null) => Promise<void>
  failed: (message: string) => void
}

type Timer = ReturnType<typeof setInterval>

let timer: Timer | null = null

export function stopWechatLoginPoll(): void {
  if (timer !== null) clearInterval(timer)
  timer = null
}

function stateOf(url: string): string | null {
  try {
    return new URL(url).searchParams.get('state')
  } catch {
    return null
  }
}

export function startWechatLoginPoll(authorizationUrl: string, outcome: WechatPollOutcome): void {
  stopWechatLoginPoll()
  const state = stateOf(authorizationUrl)
  if (!state) return
  const deadline = Date.now() + WECHAT_POLL_LIMIT_MS

  const tick = async (self: Timer) => {
    if (Date.now() > deadline) {
      stopWechatLoginPoll()
      outcome.failed(QR_EXPIRED_TEXT)
      return
    }
    let reply: WechatLoginStatus
    try {
      reply = await invoke<WechatLoginStatus>('wechat_login_status', { state })
    } catch {
      return // this tick only; the poll goes on
    }
    // A reply that arrives after the poll was stopped or replaced is stale.
    if (timer !== self || reply.status === 'pending') return
    stopWechatLoginPoll()
    if (reply.status === 'success' && reply.token) {
      await outcome.succeeded(reply.token, reply.refreshToken ?? null)
      return
    }
    outcome.failed(reply.status === 'expired' ? ATTEMPT_EXPIRED_TEXT : (wechatErrorText(reply.errorKey) ?? LOGIN_FAILED_TEXT))
  }

  const self: Timer = setInterval(() => void tick(self), WECHAT_POLL_INTERVAL_MS)
  timer = self
}
