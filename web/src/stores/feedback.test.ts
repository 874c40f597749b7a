import { beforeEach, expect, it, vi } from 'vitest'
import { answer, callsOf, fails, resetBridge } from '../testing/fakeBridge'
import { useFeedbackStore } from './feedback'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))

const store = () => useFeedbackStore.getState()

beforeEach(() => {
  resetBridge()
  useFeedbackStore.setState(useFeedbackStore.getInitialState(), true)
})

it('offers the log folder only when the platform says so, a failure counting as no', async () => {
  answer({ is_feedback_log_enabled: () => true, get_feedback_history: () => 'not a list' })
  await store().enter()
  expect(store()).toMatchObject({ logOffered: true, history: [] })
  answer({ is_feedback_log_enabled: fails('offline') })
  await store().enter()
  expect(store().logOffered).toBe(false)
})

it('sends the trimmed text, refuses blanks and keeps the text of a failed send', async () => {
  answer({ is_feedback_log_enabled: () => false, get_feedback_history: () => [], submit_feedback: () => null })
  await store().enter()
  store().setText('   ')
  await store().submit()
  expect(callsOf('submit_feedback')).toEqual([])
  store().setText('  hi  ')
  await store().submit()
  expect(callsOf('submit_feedback').map((c) => c.args)).toEqual([{ content: 'hi' }])
  expect(store()).toMatchObject({ text: '', success: true, submitting: false })

  answer({ submit_feedback: fails('内容过长'), get_feedback_history: fails('offline') })
  store().setText('again')
  await store().submit()
  expect(store()).toMatchObject({ text: 'again', error: '内容过长' })
})

it('keeps at most 500 characters', () => {
  store().setText('x'.repeat(501))
  expect(store().text.length).toBe(500)
})

it('shows the log folder path only when the client could not open it, and forgets it on the next opening', async () => {
  answer({ open_log_dir: () => ({ opened: false, path: '/home/u/.config/app/logs' }) })
  await store().openLogDir()
  expect(store().logDir).toBe('/home/u/.config/app/logs')
  answer({ open_log_dir: () => ({ opened: true, path: '/home/u/.config/app/logs' }) })
  await store().openLogDir()
  expect(store().logDir).toBeNull()
  answer({ open_log_dir: fails('打开日志目录失败: x') })
  await store().openLogDir()
  expect(store().error).toBe('打开日志目录失败: x')
})
