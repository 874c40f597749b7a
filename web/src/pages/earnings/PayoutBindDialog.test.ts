import { expect, it } from 'vitest'
import { BIND_VALID_SECONDS, mmss } from './PayoutBindDialog'

it('shows the time left as m:ss', () => {
  expect(mmss(BIND_VALID_SECONDS)).toBe('4:00')
  expect(mmss(BIND_VALID_SECONDS - 181)).toBe('0:59')
  expect(mmss(0)).toBe('0:00')
})
