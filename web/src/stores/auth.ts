// Login state and the account actions.
import { create } from 'zustand'
import { errorText, invoke } from '../bridge'
import { wechatErrorText } from '../login/wechatErrors'
import { startWechatLoginPoll, stopWechatLoginPoll, type WechatPollOutcome } from './wechatPoll'

// The role every account call of this client names.
export const SUPPLIER_ROLE = 'supplier'
// How long a WeChat login waits for the profile before it lets the user in.
export const PROFILE_WAIT_MS = 3000

export type WechatStatus = 'idle' | 'waiting' | 'error'

export interface UserProfile {
  phone: string | null
  nickname: string | null
  avatarUrl: string | null
  phoneBound: boolean
  wechatBound: boolean
  wechatPayStatus: string | null
}

export interface AuthState {
  loggedIn: boolean
  loading: boolean
  error: string | null
  wechatStatus: WechatStatus
  wechatMessage: string | null
  profile: UserProfile | null
  phoneBindGuide: boolean
  // The client logged in but could not store the login: shown once inside.
  loginWarning: string | null

  checkLogin: () => Promise<void>
  sendSms: (phone: string) => Promise<void>
  login: (phone: string, code: string) => Promise<void>
  logout: () => Promise<void>
  bindPhone: (phone: string, code: string) => Promise<void>
  clearError: () => void
  dismissLoginWarning: () => void
  dismissWechatError: () => void
  fetchProfile: () => Promise<void>
  wechatAuthorize: (role: string) => Promise<string>
  wechatBindUrl: (role: string) => Promise<string>
  wechatPayBindUrl: (role: string) => Promise<string>
  wechatUnbind: () => Promise<void>
  wechatPayUnbind: () => Promise<void>
  loginWithWechat: (token: string, refreshToken: string | null) => Promise<void>
  handleWechatCallback: (url: string) => Promise<void>
}

const loggedOut = {
  loggedIn: false,
  profile: null,
  wechatStatus: 'idle',
  wechatMessage: null,
  error: null,
  phoneBindGuide: false,
  loginWarning: null,
} satisfies Partial<AuthState>

function delay(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

export const useAuthStore = create<AuthState>()((set, get) => {
  // An account action the user waits for: loading while it runs; a failure
  // is kept as the error text (plus `onFailure`) and rethrown to the caller.
  async function busy<T>(work: () => Promise<T>, onFailure: Partial<AuthState> = {}): Promise<T> {
    set({ loading: true, error: null })
    try {
      const value = await work()
      set({ loading: false })
      return value
    } catch (e) {
      set({ loading: false, error: errorText(e), ...onFailure })
      throw e
    }
  }

  // A login command that failed only to store the login leaves the client
  // logged in: its text becomes the warning and the user goes in.
  async function loggedInDespite(call: Promise<unknown>): Promise<string | null> {
    try {
      await call
      return null
    } catch (e) {
      const inAnyway = await invoke<boolean>('is_logged_in').catch(() => false)
      if (!inAnyway) throw e
      return errorText(e)
    }
  }

  return {
    loggedIn: false,
    loading: false,
    error: null,
    wechatStatus: 'idle',
    wechatMessage: null,
    profile: null,
    phoneBindGuide: false,
    loginWarning: null,

    checkLogin: async () => {
      set({ loggedIn: await invoke<boolean>('is_logged_in') })
    },

    sendSms: (phone) =>
      busy(async () => {
        await invoke('send_sms', { phone })
      }),

    login: (phone, code) =>
      busy(async () => {
        const warning = await loggedInDespite(invoke('login', { phone, code }))
        stopWechatLoginPoll()
        set({ loggedIn: true, loginWarning: warning })
      }),

    logout: async () => {
      let warning: string | null = null
      try {
        await invoke('logout')
      } catch (e) {
        // A logout the client could not keep still ended the login here.
        const stillIn = await invoke<boolean>('is_logged_in').catch(() => true)
        if (stillIn) throw e
        warning = errorText(e)
      }
      stopWechatLoginPoll()
      set({ ...loggedOut, error: warning })
    },

    bindPhone: (phone, code) =>
      busy(async () => {
        await invoke('bind_phone', { phone, code })
        await get().fetchProfile()
      }),

    clearError: () => set({ error: null }),

    dismissLoginWarning: () => set({ loginWarning: null }),

    // The WeChat failure's box goes; the same text kept as the error goes with it.
    dismissWechatError: () => set((s) => ({ wechatMessage: null, error: s.error === s.wechatMessage ? null : s.error })),

    fetchProfile: async () => {
      try {
        set({ profile: await invoke<UserProfile>('get_user_info') })
      } catch {
        set({ profile: null })
      }
    },

    wechatAuthorize: (role) =>
      busy(
        async () => {
          const url = await invoke<string>('wechat_authorize', { role })
          set({ wechatStatus: 'waiting', wechatMessage: null })
          startWechatLoginPoll(url, wechatPollOutcome)
          return url
        },
        { wechatStatus: 'error' },
      ),

    wechatBindUrl: (role) => busy(() => invoke<string>('wechat_bind_url', { role })),

    wechatPayBindUrl: (role) => busy(() => invoke<string>('wechat_pay_bind_url', { role })),

    wechatUnbind: () =>
      busy(async () => {
        await invoke('wechat_unbind')
        await get().fetchProfile()
      }),

    wechatPayUnbind: () =>
      busy(async () => {
        await invoke('wechat_pay_unbind')
        await get().fetchProfile()
      }),

    loginWithWechat: (token, refreshToken) => {
      set({ wechatStatus: 'idle' })
      return busy(
        async () => {
          const warning = await loggedInDespite(invoke('login_with_wechat', { token, refreshToken }))
          // The profile decides the phone-binding guide, but never holds the user up long.
          const fetched = get()
            .fetchProfile()
            .then(() => get().profile)
          const profile = await Promise.race([fetched, delay(PROFILE_WAIT_MS).then(() => null)])
          set({
            loggedIn: true,
            wechatStatus: 'idle',
            wechatMessage: null,
            phoneBindGuide: profile !== null && !profile.phoneBound,
            loginWarning: warning,
          })
        },
        { wechatStatus: 'error' },
      )
    },

    handleWechatCallback: async (url) => {
      let query: URLSearchParams
      try {
        query = new URL(url).searchParams
      } catch {
        console.warn('微信回流参数解析失败', url)
        return
      }
      if (query.get('wechat_bind') === 'success') {
        await get().fetchProfile()
        return
      }
      const reason = query.get('wechat_error')
      if (reason !== null) console.warn('微信绑定回流失败', wechatErrorText(reason) ?? reason)
    },
  }
})

// A WeChat QR poll ends in the login state: logged in, or the failure's text.
export const wechatPollOutcome: WechatPollOutcome = {
  succeeded: (token, refreshToken) =>
    useAuthStore
      .getState()
      .loginWithWechat(token, refreshToken)
      .catch(() => {}), // the store keeps the error text
  failed: (message) => useAuthStore.setState({ wechatStatus: 'error', wechatMessage: message, error: message }),
}
