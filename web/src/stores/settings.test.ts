import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, callsOf, emit, fails, resetBridge, settle } from '../testing/fakeBridge'
import { DONE_PANEL_MS, isUpdatable, useSettingsStore, type EngineStatus } from './settings'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))

const row = (patch: Partial<EngineStatus> = {}): EngineStatus => ({
  engineType: 'llama_cpp',
  displayName: 'llama.cpp',
  installed: true,
  version: 'b12',
  buildNo: 12,
  latestVersion: 'b15',
  latestBuildNo: 15,
  ...patch,
})

const settings = () => useSettingsStore.getState()

beforeEach(() => {
  resetBridge()
  vi.spyOn(console, 'log').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  useSettingsStore.setState(useSettingsStore.getInitialState(), true)
  answer({
    get_app_version: () => '0.4.9',
    get_config: () => ({ engineDir: '/e' }),
    detect_gpu: () => ({ model: 'CPU', vendor: 'Unknown', vramMb: 0, backend: 'Cpu' }),
    get_engine_statuses: () => [row()],
    save_config_cmd: () => null,
  })
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('isUpdatable', () => {
  const cases = [
    { patch: {}, want: true },
    { patch: { latestBuildNo: 12 }, want: false },
    { patch: { buildNo: null }, want: false },
    { patch: { latestBuildNo: null }, want: false },
    { patch: { installed: false }, want: false },
  ]
  for (const c of cases) it(JSON.stringify(c.patch), () => expect(isUpdatable(row(c.patch))).toBe(c.want))
})

describe('entering the page', () => {
  it('saves the configured folder back once and installs what the banner handed over', async () => {
    answer({ download_engine: () => new Promise(() => {}) })
    await settings().enter(['audio_cpp', 'sd_cpp'])
    await settle()
    expect(callsOf('save_config_cmd').map((c) => c.args)).toEqual([{ modelsDir: '', engineDir: '/e' }])
    expect(callsOf('download_engine').map((c) => c.args.engineType)).toEqual(['audio_cpp', 'sd_cpp'])
    expect(settings().installing).toEqual({ audio_cpp: true, sd_cpp: true })
    expect(Object.keys(settings().progress)).toEqual(['audio_cpp', 'sd_cpp'])
  })

  it('keeps the rows when the statuses cannot be read', async () => {
    await settings().enter([])
    answer({ get_engine_statuses: fails('offline') })
    await settings().fetchStatuses()
    expect(settings().rows).toEqual([row()])
  })
})

describe('install progress', () => {
  it('drops a done record after 2 s, but not one that a newer stage replaced', async () => {
    vi.useFakeTimers()
    settings().onProgress({ engineType: 'a', stage: 'done', percent: 100 })
    settings().onProgress({ engineType: 'b', stage: 'done', percent: 100 })
    settings().onProgress({ engineType: 'b', stage: 'downloading', percent: 5 })
    vi.advanceTimersByTime(DONE_PANEL_MS)
    expect(settings().progress).toEqual({ b: { engineType: 'b', stage: 'downloading', percent: 5 } })
    expect(callsOf('get_engine_statuses').length).toBe(2)
  })

  it('a failed install shows its error record; a command failure without one becomes one', async () => {
    answer({
      download_engine: (args) => {
        emit('download-progress', { engineType: args.engineType, stage: 'error', percent: -1, message: '校验失败' })
        throw { message: '校验失败' }
      },
    })
    await settings().install('llama_cpp')
    expect(settings().progress.llama_cpp).toMatchObject({ stage: 'error', message: '校验失败' })

    answer({ download_engine: fails('网络中断') })
    await settings().install('sd_cpp')
    expect(settings().progress.sd_cpp).toEqual({ engineType: 'sd_cpp', stage: 'error', percent: -1, message: '网络中断' })
    expect(settings().installing).toEqual({})
  })
})

it('a failed delete shows its text; the folder stays unsaved until get_config answered', async () => {
  answer({ delete_engine: fails('busy') })
  await settings().deleteEngine('llama_cpp')
  expect(settings().deleteError).toBe('busy')
  expect(settings().deleting).toEqual({})
  await settings().setEngineDir('/x')
  expect(callsOf('save_config_cmd')).toEqual([])
})
