import { Logo } from './Logo'
import { PRODUCT_LATIN, PRODUCT_NAME, PRODUCT_SUBTITLE } from './brand'

// The logo with the product's name and subtitle.
export function Brand() {
  return (
    <div className="brand">
      <Logo size={56} />
      <div>
        <div className="brand-name">
          {PRODUCT_NAME} <span className="brand-latin">{PRODUCT_LATIN}</span>
        </div>
        <div className="brand-subtitle">{PRODUCT_SUBTITLE}</div>
      </div>
    </div>
  )
}
