import { useEffect } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { Badge } from '../../components/Badge'
import { DangerBox } from '../../components/Boxes'
import { Section } from '../../components/Section'
import { balanceOf, inProgress, useWithdrawStore, type Withdrawal } from '../../stores/withdraw'
import { PageTitle } from '../PageTitle'
import type { PageProps } from '../types'
import { PayoutBindDialog } from './PayoutBindDialog'
import { balanceHint, shortTime, withdrawalStatuses } from './withdrawRules'

function Figures() {
  const { loading, summary } = useWithdrawStore(useShallow((s) => ({ loading: s.loading, summary: s.summary })))
  if (loading) return <div className="card figure-card text-secondary">加载中...</div>
  if (!summary) return null
  const figures: [string, string][] = [
    ['当前余额', Number(summary.currentEarnings).toFixed(6)],
    ['累计收益', Number(summary.totalEarned).toFixed(6)],
    ['已提现', Number(summary.totalWithdrawn).toFixed(2)],
  ]
  return (
    <div className="figure-row">
      {figures.map(([label, value]) => (
        <div key={label} className="card figure-card">
          <div className="figure-label">{label}</div>
          <div className="figure gradient-text">¥ {value}</div>
        </div>
      ))}
    </div>
  )
}

function WithdrawForm() {
  const s = useWithdrawStore(
    useShallow((s) => ({
      amount: s.amount,
      submitting: s.submitting,
      formError: s.formError,
      success: s.success,
      limits: s.limits,
      balance: balanceOf(s.summary),
      balanceKnown: s.summary !== null || s.loading,
      busy: inProgress(s.withdrawals),
    })),
  )
  const { setAmount, submit, clearFormError, clearSuccess } = useWithdrawStore(
    useShallow((s) => ({ setAmount: s.setAmount, submit: s.submit, clearFormError: s.clearFormError, clearSuccess: s.clearSuccess })),
  )
  return (
    <div className="card withdraw-card">
      <div className="withdraw-line">
        <label className="amount-field">
          <span className="amount-sign">¥</span>
          <input
            className="input amount-input"
            type="number"
            step={1}
            min={s.limits.minAmount}
            placeholder="提现金额"
            aria-label="提现金额"
            value={s.amount}
            onChange={(e) => setAmount(e.target.value)}
          />
        </label>
        <button
          type="button"
          className="btn btn-primary"
          disabled={s.submitting || s.amount.trim() === '' || s.busy}
          onClick={() => void submit()}
        >
          {s.submitting ? '提交中...' : '提现'}
        </button>
      </div>
      <div className="withdraw-hint">
        <div>最低 {s.limits.minAmount} 元，仅支持整数元提现</div>
        <div>{balanceHint(s.balanceKnown ? s.balance : null)}</div>
      </div>
      {s.busy && <div className="text-warning">已有提现正在处理中，完成后可再次申请</div>}
      {s.formError !== null && <DangerBox text={s.formError} onDismiss={clearFormError} />}
      {s.success !== null && (
        <div className="box box-success clickable" role="status" onClick={clearSuccess}>
          {s.success}
        </div>
      )}
    </div>
  )
}

function WithdrawalItem({ item }: { item: Withdrawal }) {
  const status = withdrawalStatuses[item.status]
  return (
    <div className="card withdrawal-item">
      <div className="withdrawal-top">
        <span className="withdrawal-amount mono">¥ {Number(item.amount).toFixed(2)}</span>
        <Badge tone={status?.tone ?? 'muted'}>{status?.text ?? item.status}</Badge>
      </div>
      <div className="withdrawal-times mono">
        <span className="text-secondary">{shortTime(item.createdAt)}</span>
        {item.status === 'completed' && item.withdrawnAt && <span className="text-success">到账 {shortTime(item.withdrawnAt)}</span>}
      </div>
      {item.status === 'failed' && item.failReason && <div className="text-danger">失败原因：{item.failReason}</div>}
    </div>
  )
}

function History() {
  const page = useWithdrawStore((s) => s.withdrawals)
  return (
    <Section
      label="提现记录"
      extra={page && <span className="mono section-count">（共 {page.total} 条）</span>}
    >
      {page && page.items.length === 0 && <div className="text-muted">暂无提现记录</div>}
      {page?.items.map((item) => <WithdrawalItem key={item.id} item={item} />)}
    </Section>
  )
}

export function WithdrawalsPage(_props: PageProps) {
  const { pageError, loading, bindOpen } = useWithdrawStore(
    useShallow((s) => ({ pageError: s.pageError, loading: s.loading, bindOpen: s.bindOpen })),
  )
  const { load, clearPageError, closeBind } = useWithdrawStore(
    useShallow((s) => ({ load: s.load, clearPageError: s.clearPageError, closeBind: s.closeBind })),
  )

  useEffect(() => {
    void useWithdrawStore.getState().enter()
  }, [])

  return (
    <section className="page owner-page">
      <div className="page-head">
        <PageTitle>提现</PageTitle>
        <button type="button" className="btn btn-secondary" disabled={loading} onClick={() => void load()}>
          刷新
        </button>
      </div>
      {pageError !== null && <DangerBox text={pageError} onDismiss={clearPageError} />}
      <Figures />
      <Section label="提现">
        <WithdrawForm />
      </Section>
      <History />
      {bindOpen && <PayoutBindDialog onClose={closeBind} />}
    </section>
  )
}
