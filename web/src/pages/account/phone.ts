// A mainland mobile number: 1, then 3–9, then nine digits.
export function isValidPhone(phone: string): boolean {
  return /^1[3-9]\d{9}$/.test(phone)
}

export const MERGE_HINT = '该手机号已注册'
