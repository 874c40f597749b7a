import type { ReactNode } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { useNodeStore, type CatalogRow } from '../stores/node'
import { groupByProduct } from './grouping'

// A header like "○ 待加载 3 个".
function GroupHeader({ mark, title, count, className }: { mark: string; title: string; count: number; className?: string }) {
  return (
    <div className={className ? `group-header ${className}` : 'group-header'}>
      {mark} {title} <b>{count}</b> 个
    </div>
  )
}

// The rows under their products' names, in the platform's product order.
function ProductGroups({ rows, card }: { rows: CatalogRow[]; card: (row: CatalogRow) => ReactNode }) {
  const products = useNodeStore(useShallow((s) => s.product_dict))
  return (
    <>
      {groupByProduct(rows, products).map((group) => (
        <div className="product-group" key={group.code || '其他'}>
          <div className="product-header">
            {group.title} <b>{group.rows.length}</b> 个
          </div>
          {group.rows.map(card)}
        </div>
      ))}
    </>
  )
}

// The running rows first, then the idle ones under their products, each part
// with its header and left out when empty.
export function RunningAndIdleGroups({
  running,
  idle,
  idleTitle,
  card,
}: {
  running: CatalogRow[]
  idle: CatalogRow[]
  idleTitle: string
  card: (row: CatalogRow) => ReactNode
}) {
  return (
    <>
      {running.length > 0 && (
        <>
          <GroupHeader mark="●" title="运行中" count={running.length} className="group-running" />
          {running.map(card)}
        </>
      )}
      {idle.length > 0 && (
        <>
          <GroupHeader mark="○" title={idleTitle} count={idle.length} />
          <ProductGroups rows={idle} card={card} />
        </>
      )}
    </>
  )
}
