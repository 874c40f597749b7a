import { expect, it } from 'vitest'
import { feedbackTime } from './feedbackTime'

it('writes month/day and a 24-hour time', () => {
  expect(feedbackTime('2026-03-07T09:05:00')).toBe('03/07 09:05')
  expect(feedbackTime('2026-12-31T23:59:59')).toBe('12/31 23:59')
})
