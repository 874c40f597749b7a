import { useShallow } from 'zustand/react/shallow'
import { formatUsage, withCommas, yuan } from '../../models/format'
import { productTitle, sortByProduct } from '../../models/grouping'
import { useHomeStore } from '../../stores/home'
import { useNodeStore } from '../../stores/node'

function LoadingCard() {
  return <div className="card card-pad loading-card">加载中...</div>
}

export function OutputSection() {
  const stats = useNodeStore((s) => s.inference_stats)
  const products = useNodeStore(useShallow((s) => s.product_dict))
  const { refreshing, refreshStats } = useHomeStore(useShallow((s) => ({ refreshing: s.refreshing, refreshStats: s.refreshStats })))
  const total = stats?.totalCount
  return (
    <section className="home-section" aria-label="累计产出">
      <div className="section-head">
        <h2 className="section-label">累计产出</h2>
        <button type="button" className="btn btn-secondary btn-small" disabled={refreshing} onClick={() => void refreshStats()}>
          刷新
        </button>
      </div>
      {refreshing ? (
        <LoadingCard />
      ) : (
        <div className="card card-pad output-card" data-testid="output-card">
          <div className="output-total">
            完成推理{' '}
            <span className={typeof total === 'number' && total > 0 ? 'big-figure gradient-text' : 'big-figure figure-muted'}>
              {typeof total === 'number' ? withCommas(total) : '—'}
            </span>{' '}
            次 · 按产品分列，干了什么活亮什么行
          </div>
          {sortByProduct(stats?.products ?? [], products).map((p) => (
            <div className="output-row" key={p.productCode}>
              <span className="output-product">{productTitle(p.productCode, products)}</span>
              <span className="output-usage">
                {p.successCount} 次 · {formatUsage(p.billingUnit, p.usage)}
              </span>
              <span className="mono gradient-text output-earnings">¥ {p.earnings.toFixed(2)}</span>
            </div>
          ))}
        </div>
      )}
    </section>
  )
}

export function EarningsSection() {
  const { earnings, refreshing } = useHomeStore(useShallow((s) => ({ earnings: s.earnings, refreshing: s.refreshing })))
  const figures = [
    { label: '当前余额', value: yuan(earnings?.currentEarnings, 6) },
    { label: '累计收益', value: yuan(earnings?.totalEarned, 6) },
    { label: '已提现', value: yuan(earnings?.totalWithdrawn, 2) },
  ]
  return (
    <section className="home-section" aria-label="收益">
      <h2 className="section-label">收益</h2>
      {refreshing ? (
        <LoadingCard />
      ) : (
        <div className="earnings-cards" data-testid="earnings">
          {figures.map((f) => (
            <div className="card card-pad earnings-card" key={f.label}>
              <div className="earnings-figure gradient-text mono">{f.value}</div>
              <div className="earnings-label">{f.label}</div>
            </div>
          ))}
        </div>
      )}
    </section>
  )
}
