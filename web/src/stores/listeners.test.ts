import { beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, callsOf, emit, fails, journal, resetBridge, settle } from '../testing/fakeBridge'
import { registerNodeListeners } from './listeners'
import { useNodeStore } from './node'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))

const node = () => useNodeStore.getState()

beforeEach(() => {
  resetBridge()
  useNodeStore.setState(useNodeStore.getInitialState(), true)
  answer({ get_concurrency_mode: () => 'idle', get_node_status: fails('x'), list_model_catalog: fails('x'), get_engine_statuses: fails('x') })
})

describe('registerNodeListeners', () => {
  it('subscribes in order, asking for the mode between the two groups', () => {
    registerNodeListeners()
    expect(journal).toEqual([
      'listen ws-status-changed',
      'listen node-id-changed',
      'listen register-rejected',
      'listen node-evicted',
      'listen recovery-progress',
      'listen recovery-failed',
      'listen self-probe-finished',
      'invoke get_concurrency_mode',
      'listen concurrency-mode-changed',
      'listen external-load-changed',
      'listen model-status-changed',
      'listen download-progress',
      'listen model-probe-ack',
    ])
  })

  it.each([
    ['full', 'full'],
    ['idle', 'idle'],
    ['Full', 'idle'],
  ])('takes the mode %s as %s', async (answered, mode) => {
    answer({ get_concurrency_mode: () => answered })
    useNodeStore.setState({ concurrencyMode: 'full' })
    registerNodeListeners()
    await settle()
    expect(node().concurrencyMode).toBe(mode)
  })

  it('a failed mode query changes nothing', async () => {
    answer({ get_concurrency_mode: fails('x') })
    useNodeStore.setState({ concurrencyMode: 'full' })
    registerNodeListeners()
    await settle()
    expect(node().concurrencyMode).toBe('full')
  })
})

describe('event handlers', () => {
  beforeEach(() => registerNodeListeners())

  it('node notices: rejected, evicted, recovering, then a new node id clears them all', () => {
    emit('register-rejected', { message: '版本过旧', code: 'CLIENT_VERSION_OUTDATED', detail: null })
    emit('node-evicted', { message: '被驱逐', code: 'EVICTED' })
    emit('recovery-failed', { message: '恢复失败' })
    expect(node()).toMatchObject({
      register_error: '版本过旧',
      register_code: 'CLIENT_VERSION_OUTDATED',
      register_detail: null,
      evicted_error: '被驱逐',
      evicted_code: 'EVICTED',
      evicted_detail: null,
      recovery_attempt: null,
      recovery_failed_message: '恢复失败',
    })
    emit('recovery-progress', { attempt: 3 })
    expect(node()).toMatchObject({ recovery_attempt: 3, recovery_failed_message: null })
    emit('node-id-changed', { node_id: 42 })
    expect(node()).toMatchObject({
      node_id: 42,
      register_error: null,
      register_code: null,
      evicted_error: null,
      evicted_code: null,
      recovery_attempt: null,
      recovery_failed_message: null,
    })
  })

  it('plain fields: connection, load pause, mode, probes', () => {
    emit('ws-status-changed', { status: 'connecting' })
    emit('external-load-changed', { paused: true })
    emit('concurrency-mode-changed', { mode: 'full' })
    emit('self-probe-finished', { model: 'm1', ok: false, firstTokenMs: null, tokPerSec: null })
    emit('model-probe-ack', { model: 'm1', passed: false, code: 'PROBE_SLOW', message: '慢', detail: 'd' })
    expect(node()).toMatchObject({
      ws_status: 'connecting',
      external_load_paused: true,
      concurrencyMode: 'full',
      selfProbes: { m1: { ok: false, firstTokenMs: null, tokPerSec: null } },
      modelProbeStates: { m1: { model: 'm1', passed: false, code: 'PROBE_SLOW', message: '慢', detail: 'd' } },
    })
    emit('concurrency-mode-changed', { mode: 'turbo' })
    expect(node().concurrencyMode).toBe('idle')
  })

  it.each([
    [{ model: 'm1', status: 'error', message: '引擎崩溃' }, '[m1] 引擎崩溃'],
    [{ model: '', status: 'error', message: '引擎崩溃' }, '引擎崩溃'],
    [{ model: 'm1', status: 'error', message: '' }, null],
    [{ model: 'm1', status: 'loaded', message: '正常' }, null],
  ])('model-status-changed %o shows %s and refreshes', async (payload, error) => {
    emit('model-status-changed', payload)
    expect(node().error).toBe(error)
    await settle()
    expect(callsOf('get_node_status')).toHaveLength(1)
    expect(callsOf('list_model_catalog')).toHaveLength(1)
  })

  it('download-progress refreshes engines and catalog only when done', async () => {
    emit('download-progress', { stage: 'downloading' })
    await settle()
    expect(callsOf('get_engine_statuses')).toHaveLength(0)
    emit('download-progress', { stage: 'done' })
    await settle()
    expect(callsOf('list_model_catalog')).toHaveLength(1)
    expect(callsOf('get_engine_statuses').length).toBeGreaterThanOrEqual(1)
  })
})
