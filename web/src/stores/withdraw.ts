// The withdrawals page's figures, form and binding dialog. Reset on entry.
import { create } from 'zustand'
import { invoke } from '../bridge'
import { checkAmount, defaultLimits, type WithdrawLimits } from '../pages/earnings/withdrawRules'
import { pageErrorText } from '../services/commandErrors'
import { confirmWarning } from '../services/dialogs'
import type { UserProfile } from './auth'

export interface EarningsSummary {
  currentEarnings: number
  totalEarned: number
  totalWithdrawn: number
}

export interface Withdrawal {
  id: number | string
  amount: number
  status: string
  createdAt: string | null
  withdrawnAt: string | null
  failReason: string | null
}

export interface WithdrawalPage {
  total: number
  items: Withdrawal[]
}

export const SUCCESS_NOTICE_MS = 3000

interface WithdrawState {
  summary: EarningsSummary | null
  withdrawals: WithdrawalPage | null
  pageError: string | null
  loading: boolean
  amount: string
  submitting: boolean
  formError: string | null
  success: string | null
  limits: WithdrawLimits
  phoneBound: boolean
  payoutStatus: string
  bindOpen: boolean

  enter: () => Promise<void>
  load: () => Promise<void>
  setAmount: (text: string) => void
  submit: () => Promise<void>
  clearPageError: () => void
  clearFormError: () => void
  clearSuccess: () => void
  closeBind: () => void
}

const initial = {
  summary: null,
  withdrawals: null,
  pageError: null,
  loading: true,
  amount: '',
  submitting: false,
  formError: null,
  success: null,
  limits: defaultLimits,
  phoneBound: true,
  payoutStatus: 'active',
  bindOpen: false,
}

export function balanceOf(summary: EarningsSummary | null): number {
  return summary ? Number(summary.currentEarnings) : 0
}

export function inProgress(page: WithdrawalPage | null): boolean {
  return !!page?.items.some((w) => w.status === 'pending' || w.status === 'paying')
}

export const useWithdrawStore = create<WithdrawState>()((set, get) => {
  let successTimer: ReturnType<typeof setTimeout> | null = null
  return {
    ...initial,

    enter: () => {
      if (successTimer) clearTimeout(successTimer)
      set({ ...initial })
      return get().load()
    },

    load: async () => {
      set({ loading: true, pageError: null })
      const reads = await Promise.allSettled([
        invoke<EarningsSummary>('get_earnings_summary').then((summary) => set({ summary })),
        invoke<WithdrawalPage>('get_withdrawals', { page: 1 }).then((withdrawals) => set({ withdrawals })),
        invoke<{ withdrawal?: WithdrawLimits | null }>('get_remote_config').then((config) => {
          if (config.withdrawal) set({ limits: config.withdrawal })
        }),
        invoke<UserProfile>('get_user_info').then((profile) => {
          set({ phoneBound: profile.phoneBound === true })
          if (profile.wechatPayStatus) set({ payoutStatus: profile.wechatPayStatus })
        }),
      ])
      const failed = reads.find((r): r is PromiseRejectedResult => r.status === 'rejected')
      set({ loading: false, pageError: failed ? pageErrorText(failed.reason) : null })
    },

    setAmount: (text) => set({ amount: text, formError: null, success: null }),

    submit: async () => {
      set({ formError: null, success: null })
      const { phoneBound, payoutStatus, amount, limits, summary } = get()
      if (!phoneBound) {
        set({ formError: '请先在「账户」页绑定手机号后再提现' })
        return
      }
      if (payoutStatus !== 'active') {
        set({ bindOpen: true })
        return
      }
      const text = amount.trim()
      const check = checkAmount(text, limits, balanceOf(summary))
      if (!check.ok) {
        set({ formError: check.error })
        return
      }
      if (!(await confirmWarning('确认提现', `确定提现 ¥${check.amount.toFixed(2)} 到微信钱包？`))) return
      set({ submitting: true })
      try {
        await invoke('withdraw', { amount: text })
        set({ success: '提现申请已提交，预计几分钟内到账', amount: '' })
        if (successTimer) clearTimeout(successTimer)
        successTimer = setTimeout(() => set({ success: null }), SUCCESS_NOTICE_MS)
        void get().load()
      } catch (e) {
        set({ formError: pageErrorText(e) })
      }
      set({ submitting: false })
    },

    clearPageError: () => set({ pageError: null }),
    clearFormError: () => set({ formError: null }),
    clearSuccess: () => set({ success: null }),

    closeBind: () => {
      set({ bindOpen: false })
      void get().load()
    },
  }
})
