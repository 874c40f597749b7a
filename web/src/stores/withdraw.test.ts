import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, callsOf, fails, resetBridge } from '../testing/fakeBridge'
import { useWithdrawStore } from './withdraw'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))
const confirm = vi.hoisted(() => ({ answer: true, asked: [] as string[] }))
vi.mock('../services/dialogs', () => ({
  confirmWarning: async (title: string, text: string) => {
    confirm.asked.push(`${title}: ${text}`)
    return confirm.answer
  },
}))

const store = () => useWithdrawStore.getState()
const withdrawals = [{ id: 1, amount: 5, status: 'completed', createdAt: '2026-03-07T09:05:00', withdrawnAt: null, failReason: null }]

function platform(profile: { phoneBound: boolean; wechatPayStatus: string | null }) {
  answer({
    get_earnings_summary: () => ({ currentEarnings: 120.5, totalEarned: 130, totalWithdrawn: 9.5 }),
    get_withdrawals: () => ({ total: 1, items: withdrawals }),
    get_remote_config: () => ({ withdrawal: { minAmount: 1, singleMaxAmount: 100, dailyMaxAmount: 500 } }),
    get_user_info: () => profile,
    withdraw: () => ({ withdrawalId: 9 }),
  })
}

beforeEach(() => {
  resetBridge()
  confirm.answer = true
  confirm.asked = []
  useWithdrawStore.setState(useWithdrawStore.getInitialState(), true)
})
afterEach(() => vi.useRealTimers())

describe('loading', () => {
  it('takes the four reads; a failed one shows its text and keeps the old figures', async () => {
    platform({ phoneBound: true, wechatPayStatus: 'active' })
    await store().enter()
    expect(store()).toMatchObject({ loading: false, pageError: null, limits: { singleMaxAmount: 100 }, phoneBound: true })
    expect(callsOf('get_withdrawals')[0].args).toEqual({ page: 1 })
    answer({ get_earnings_summary: fails('网络错误') })
    await store().load()
    expect(store().pageError).toBe('网络错误')
    expect(store().summary?.currentEarnings).toBe(120.5)
  })
})

describe('submitting', () => {
  it('asks for a bound phone before anything else', async () => {
    platform({ phoneBound: false, wechatPayStatus: null })
    await store().enter()
    store().setAmount('50.5')
    await store().submit()
    expect(store().formError).toBe('请先在「账户」页绑定手机号后再提现')
  })

  it('opens the binding dialog for a pending payout account, and loads again when it closes', async () => {
    platform({ phoneBound: true, wechatPayStatus: 'pending' })
    await store().enter()
    store().setAmount('10')
    await store().submit()
    expect(store()).toMatchObject({ bindOpen: true, formError: null })
    const reads = callsOf('get_user_info').length
    store().closeBind()
    expect(store().bindOpen).toBe(false)
    expect(callsOf('get_user_info').length).toBe(reads + 1)
  })

  it('sends the trimmed text after the confirmation, then empties the field and loads again', async () => {
    vi.useFakeTimers()
    platform({ phoneBound: true, wechatPayStatus: 'active' })
    await store().enter()
    store().setAmount(' 50 ')
    await store().submit()
    expect(confirm.asked).toEqual(['确认提现: 确定提现 ¥50.00 到微信钱包？'])
    expect(callsOf('withdraw').map((c) => c.args)).toEqual([{ amount: '50' }])
    expect(store()).toMatchObject({ amount: '', success: '提现申请已提交，预计几分钟内到账', submitting: false })
    vi.advanceTimersByTime(3000)
    expect(store().success).toBeNull()
  })

  it('does nothing when the confirmation is declined; keeps the amount when refused', async () => {
    platform({ phoneBound: true, wechatPayStatus: 'active' })
    await store().enter()
    store().setAmount('20')
    confirm.answer = false
    await store().submit()
    expect(callsOf('withdraw')).toEqual([])
    confirm.answer = true
    answer({ withdraw: fails('今日提现次数已达上限') })
    await store().submit()
    expect(store()).toMatchObject({ formError: '今日提现次数已达上限', amount: '20', submitting: false })
  })
})
