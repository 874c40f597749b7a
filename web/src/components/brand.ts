export const PRODUCT_NAME = 'Velmorastic'
// The product name's lower-case Latin form, shown after it.
export const PRODUCT_LATIN = 'velmorastic'
export const PRODUCT_SUBTITLE = '供给侧节点客户端'
