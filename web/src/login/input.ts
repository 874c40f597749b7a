// Input rules of the login fields: digits only, cut to a length.
export const PHONE_DIGITS = 11
export const CODE_DIGITS = 6

export function digitsOnly(text: string, max: number): string {
  return text.replace(/\D/g, '').slice(0, max)
}
