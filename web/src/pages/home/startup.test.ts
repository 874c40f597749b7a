import { describe, expect, it } from 'vitest'
import { startupShown, startupSteps, statusSummary, type StartupInput } from './startup'

const llama = { model: 'chat', engineType: 'llama_cpp', activeTasks: 0, effectiveConcurrency: 4 }
const base: StartupInput = {
  loaded_engines: [],
  selfProbes: {},
  pendingCount: 0,
  ws_status: 'disconnected',
  node_id: null,
  register_error: null,
}
const states = (s: StartupInput) => startupSteps(s).map((step) => step.state)

describe('status summary', () => {
  it('lists models, running tasks and the pause in that order while sharing', () => {
    expect(
      statusSummary({ ws_status: 'connected', loadedCount: 2, active_tasks: 3, external_load_paused: true, pendingCount: 0 }),
    ).toBe('2 个模型 · 3 路推理中 · 已暂停接单（GPU 被其他程序占用）')
    expect(statusSummary({ ws_status: 'connecting', loadedCount: 1, active_tasks: 0, external_load_paused: false, pendingCount: 0 })).toBe(
      '1 个模型',
    )
  })

  it('says why nothing is shared', () => {
    expect(statusSummary({ ws_status: 'disconnected', loadedCount: 0, active_tasks: 0, external_load_paused: false, pendingCount: 0 })).toBe(
      '未共享',
    )
    expect(statusSummary({ ws_status: 'disconnected', loadedCount: 0, active_tasks: 0, external_load_paused: false, pendingCount: 1 })).toBe(
      '引擎启动中...',
    )
  })
})

describe('start-up steps', () => {
  it('is hidden with nothing loaded, pending or refused, and once the node is admitted', () => {
    expect(startupShown(base)).toBe(false)
    expect(startupShown({ ...base, pendingCount: 1 })).toBe(true)
    expect(startupShown({ ...base, register_error: 'x' })).toBe(true)
    expect(startupShown({ ...base, loaded_engines: [llama], node_id: 3 })).toBe(false)
  })

  it('walks from a pending load to an admitted node', () => {
    expect(states({ ...base, pendingCount: 1 })).toEqual(['active', 'waiting', 'waiting', 'waiting', 'waiting'])
    expect(states({ ...base, loaded_engines: [llama] })).toEqual(['done', 'active', 'waiting', 'waiting', 'waiting'])
    const probed = { ...base, loaded_engines: [llama], selfProbes: { chat: { ok: true, firstTokenMs: 380, tokPerSec: 41.6 } } }
    expect(startupSteps(probed)[1]).toMatchObject({ state: 'done', detail: '42 tok/s · 首字 380ms' })
    expect(states(probed)).toEqual(['done', 'done', 'active', 'waiting', 'waiting'])
    expect(states({ ...probed, ws_status: 'connected' })).toEqual(['done', 'done', 'done', 'active', 'waiting'])
    expect(states({ ...probed, ws_status: 'connected', node_id: 9 })).toEqual(['done', 'done', 'done', 'done', 'done'])
  })

  it('waits for the self-probe of image and speech engines before they count as ready', () => {
    const sd = { ...llama, model: 'img', engineType: 'sd_cpp' }
    expect(states({ ...base, loaded_engines: [sd] })[0]).toBe('active')
    expect(states({ ...base, loaded_engines: [sd], selfProbes: { img: { ok: true, firstTokenMs: null, tokPerSec: null } } })[0]).toBe('done')
  })

  it('shows a failed self-probe and a refused register as errors', () => {
    const two = [llama, { ...llama, model: 'other' }]
    const probes = { chat: { ok: true, firstTokenMs: 1, tokPerSec: 1 }, other: { ok: false, firstTokenMs: null, tokPerSec: null } }
    expect(startupSteps({ ...base, loaded_engines: two, selfProbes: probes })[1]).toMatchObject({ state: 'error' })
    const fine = { ...probes, other: probes.chat }
    expect(startupSteps({ ...base, loaded_engines: two, selfProbes: fine })[1].detail).toBe('2 个模型完成')
    expect(startupSteps({ ...base, loaded_engines: [llama], ws_status: 'connected', register_error: 'x' })[3]).toMatchObject({
      state: 'error',
      detail: '未通过',
    })
  })
})
