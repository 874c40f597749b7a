import { describe, expect, it } from 'vitest'
import { balanceHint, checkAmount, defaultLimits, shortTime } from './withdrawRules'

describe('checkAmount', () => {
  const cases: { text: string; balance?: number; limits?: typeof defaultLimits; want: string | number }[] = [
    { text: '50', want: 50 },
    { text: '', want: '请输入提现金额' },
    { text: '0', want: '金额格式不正确' },
    { text: '-5', want: '金额格式不正确' },
    { text: 'abc', want: '金额格式不正确' },
    { text: '50.5', want: '提现金额必须为整数元' },
    { text: '201', want: '单次提现不能超过 200 元' },
    { text: '2', limits: { minAmount: 5, singleMaxAmount: 200, dailyMaxAmount: 500 }, want: '提现金额不能低于 5 元' },
    { text: '700', balance: 1000, limits: { minAmount: 1, singleMaxAmount: 1000, dailyMaxAmount: 600 }, want: '单日累计提现不能超过 600 元' },
    { text: '13', balance: 12.7, want: '可提现收益不足' },
    { text: '12', balance: 12.7, want: 12 },
  ]
  for (const c of cases) {
    it(`"${c.text}"`, () => {
      const got = checkAmount(c.text, c.limits ?? defaultLimits, c.balance ?? 100)
      expect(got.ok ? got.amount : got.error).toBe(c.want)
    })
  }

  it('compares limits that arrive as texts as numbers', () => {
    const limits = { minAmount: '1', singleMaxAmount: '100', dailyMaxAmount: '500' } as unknown as typeof defaultLimits
    expect(checkAmount('99', limits, 1000)).toEqual({ ok: true, amount: 99 })
  })
})

describe('page texts', () => {
  it('shows whole yuan of the balance, or the too-little line', () => {
    expect(balanceHint(12.7)).toBe('当前可提现 ¥12')
    expect(balanceHint(0.99)).toBe('当前余额不足 1 元，暂不可提现')
    expect(balanceHint(1)).toBe('当前可提现 ¥1')
    expect(balanceHint(null)).toBe('未能读取当前余额，暂不可提现')
  })

  it('cuts ISO times to minutes', () => {
    expect(shortTime('2026-03-07T09:05:33.120Z')).toBe('2026-03-07 09:05')
    expect(shortTime(null)).toBe('')
  })
})
