import type { ReactNode } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { useNodeStore, type CatalogRow } from '../stores/node'
import { groupByProduct } from './grouping'

// A header like "○ 待加载 3 个".
export function GroupHeader({ mark, title, count, className }: { mark: string; title: string; count: number; className?: string }) {
  return (
    <div className={className ? `group-header ${className}` : 'group-header'}>
      {mark} {title} <b>{count}</b> 个
    </div>
  )
}

// The rows under their products' names, in the platform's product order.
export function ProductGroups({ rows, card }: { rows: CatalogRow[]; card: (row: CatalogRow) => ReactNode }) {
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
