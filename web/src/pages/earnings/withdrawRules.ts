// What a withdrawal must pass before it is asked for.
export interface WithdrawLimits {
  minAmount: number
  singleMaxAmount: number
  dailyMaxAmount: number
}

export const defaultLimits: WithdrawLimits = { minAmount: 1, singleMaxAmount: 200, dailyMaxAmount: 500 }

export type AmountCheck = { ok: true; amount: number } | { ok: false; error: string }

// The amount rules in their order; `text` is the trimmed field text.
export function checkAmount(text: string, limits: WithdrawLimits, balance: number): AmountCheck {
  if (text === '') return { ok: false, error: '请输入提现金额' }
  const amount = Number(text)
  if (!Number.isFinite(amount) || amount <= 0) return { ok: false, error: '金额格式不正确' }
  if (!Number.isInteger(amount)) return { ok: false, error: '提现金额必须为整数元' }
  if (amount < Number(limits.minAmount)) return { ok: false, error: `提现金额不能低于 ${limits.minAmount} 元` }
  if (amount > Number(limits.singleMaxAmount)) return { ok: false, error: `单次提现不能超过 ${limits.singleMaxAmount} 元` }
  if (amount > Number(limits.dailyMaxAmount)) return { ok: false, error: `单日累计提现不能超过 ${limits.dailyMaxAmount} 元` }
  if (amount > balance) return { ok: false, error: '可提现收益不足' }
  return { ok: true, amount }
}

// The balance line under the field; null for a balance that could not be read.
export function balanceHint(balance: number | null): string {
  if (balance === null) return '未能读取当前余额，暂不可提现'
  const whole = Math.floor(balance)
  return whole >= 1 ? `当前可提现 ¥${whole}` : '当前余额不足 1 元，暂不可提现'
}

// "2026-03-07T09:05:33Z" → "2026-03-07 09:05"; nothing for an absent time.
export function shortTime(iso: string | null | undefined): string {
  if (!iso) return ''
  return iso.replace('T', ' ').slice(0, 16)
}

export const withdrawalStatuses: Record<string, { text: string; tone: 'warning' | 'success' | 'danger' }> = {
  pending: { text: '处理中', tone: 'warning' },
  paying: { text: '转账中', tone: 'warning' },
  completed: { text: '已完成', tone: 'success' },
  failed: { text: '提现失败', tone: 'danger' },
}
