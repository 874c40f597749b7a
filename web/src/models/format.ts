// Number and text forms shared by the home and models pages.

const grouped = new Intl.NumberFormat('en-US', { maximumFractionDigits: 20 })

// 12345 → "12,345".
export function withCommas(n: number): string {
  return grouped.format(n)
}

// One decimal, as a dot-decimal text ("6.8").
function oneDecimal(n: number): string {
  return (Math.round(n * 10) / 10).toFixed(1)
}

// A memory figure in MiB: below 1024 as "512 M", else "6.8 G".
export function formatMib(mb: number): string {
  return mb < 1024 ? `${Math.round(mb)} M` : `${oneDecimal(mb / 1024)} G`
}

// minVramMb as gigabytes with one decimal: "2.8".
export function gigabytes(mb: number): string {
  return oneDecimal(mb / 1024)
}

// Bytes as "12.3 MB".
export function formatMegabytes(bytes: number): string {
  return `${oneDecimal(bytes / 1048576)} MB`
}

// A usage figure of the inference statistics in its billing unit's words.
export function formatUsage(billingUnit: string, usage: number): string {
  switch (billingUnit) {
    case 'token':
      return `${withCommas(usage)} tokens`
    case 'char':
      return `${usage < 10000 ? withCommas(usage) : `${oneDecimal(usage / 10000)} 万`} 字符`
    case 'second':
      if (usage < 3600) return `${Math.round(usage / 60)} 分钟`
      if (usage < 86400) return `${oneDecimal(usage / 3600)} 小时`
      return `${oneDecimal(usage / 86400)} 天`
    case 'page':
      return `${usage} 页`
    case 'piece':
      return `${usage} 张`
    default:
      return withCommas(usage)
  }
}

// A unit price: two decimals from 0.1 on, three below.
export function formatPrice(price: number): string {
  return `¥${price.toFixed(price >= 0.1 ? 2 : 3)}`
}

export interface PriceRow {
  billingUnit: string
  billingUnitDisplayName?: string | null
  inputPrice: number
  outputPrice: number
}

// The price line's text after "收益单价：", from the first price row.
export function priceText(price: PriceRow): string {
  const figures =
    price.billingUnit === 'token'
      ? `输入 ${formatPrice(price.inputPrice)} / 输出 ${formatPrice(price.outputPrice)}`
      : formatPrice(price.inputPrice)
  return `${figures} ${price.billingUnitDisplayName ?? ''}`.trimEnd()
}

// A self-probe's figures: "42 tok/s · 首字 380ms".
export function probeFigures(tokPerSec: number | null, firstTokenMs: number | null): string {
  return `${Math.round(tokPerSec ?? 0)} tok/s · 首字 ${Math.round(firstTokenMs ?? 0)}ms`
}

// Money in yuan with a fixed number of decimals, or a dash before it is known.
export function yuan(value: number | null | undefined, decimals: number): string {
  return typeof value === 'number' ? `¥ ${value.toFixed(decimals)}` : '¥ —'
}
