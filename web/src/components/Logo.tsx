import { PRODUCT_NAME } from './brand'

// The logo drawing lives in the page's own logo.svg (also the favicon).
export function Logo({ size, title }: { size: number; title?: string }) {
  return <img className="logo" src="./logo.svg" width={size} height={size} alt={PRODUCT_NAME} title={title} />
}
