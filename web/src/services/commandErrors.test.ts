import { expect, it } from 'vitest'
import { UNAVAILABLE_TEXT, pageErrorText } from './commandErrors'

it('shows a missing command as unavailable and other failures as they are', () => {
  expect(pageErrorText({ message: 'command get_withdrawals not found' })).toBe(UNAVAILABLE_TEXT)
  expect(pageErrorText({ message: '可提现收益不足' })).toBe('可提现收益不足')
  expect(pageErrorText({ message: 'the command get_withdrawals not found here' })).toBe('the command get_withdrawals not found here')
})
