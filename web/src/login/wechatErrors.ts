// The platform's reasons for a refused WeChat login or binding.
const wechatErrorTexts: Record<string, string> = {
  not_bound: '该微信登录暂不可用，请重试或使用手机号登录',
  already_bound: '该微信已绑定其他账号',
  state_invalid: '登录已过期，请重新扫码',
  internal_error: '服务器错误，请重试',
}

export function wechatErrorText(key: string | null | undefined): string | null {
  return key != null && Object.hasOwn(wechatErrorTexts, key) ? wechatErrorTexts[key] : null
}
