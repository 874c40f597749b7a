import { describe, expect, it } from 'vitest'
import { CODE_DIGITS, PHONE_DIGITS, digitsOnly } from './input'

describe('digitsOnly', () => {
  it.each([
    ['138 0013-8000', PHONE_DIGITS, '13800138000'],
    ['+86 138-0013-8000', PHONE_DIGITS, '86138001380'],
    ['138001380001', PHONE_DIGITS, '13800138000'],
    ['１３８abc', PHONE_DIGITS, ''],
    ['12 34 56 78', CODE_DIGITS, '123456'],
    ['', CODE_DIGITS, ''],
  ])('%s → %s', (text, max, want) => {
    expect(digitsOnly(text, max)).toBe(want)
  })
})
