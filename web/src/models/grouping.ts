// Models grouped by the product they serve, in the platform's product order.
import type { CatalogRow, Product } from '../stores/node'

export interface ProductGroup {
  code: string
  title: string
  rows: CatalogRow[]
}

export const OTHER_GROUP_TITLE = '其他'

export function groupByProduct(rows: CatalogRow[], products: Product[]): ProductGroup[] {
  const groups: ProductGroup[] = []
  const known = new Set<string>()
  for (const product of products) {
    known.add(product.code)
    const members = rows.filter((r) => r.productCode === product.code)
    if (members.length > 0) groups.push({ code: product.code, title: product.displayName || product.code, rows: members })
  }
  const others = rows.filter((r) => !known.has(r.productCode ?? ''))
  if (others.length > 0) groups.push({ code: '', title: OTHER_GROUP_TITLE, rows: others })
  return groups
}

// Items sorted by their product's position in the dictionary; codes not in it
// keep their order after all others.
export function sortByProduct<T extends { productCode: string }>(items: T[], products: Product[]): T[] {
  const rank = (code: string) => {
    const i = products.findIndex((p) => p.code === code)
    return i < 0 ? products.length : i
  }
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => rank(a.item.productCode) - rank(b.item.productCode) || a.index - b.index)
    .map(({ item }) => item)
}

export function productTitle(code: string, products: Product[]): string {
  return products.find((p) => p.code === code)?.displayName || code
}
