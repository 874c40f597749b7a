import { beforeEach, describe, expect, it, vi } from 'vitest'
import { BridgeDisconnected } from '../bridge'
import { useUpdateStore } from '../stores/update'
import { answer, callsOf, emit, fails, journal, listenerCount, resetBridge } from '../testing/fakeBridge'
import { NO_UPDATE_TEXT, UPDATE_PROGRESS_EVENT, installUpdate, updateNow, type Update, type UpdateProgress } from './updater'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))

const update: Update = { version: '0.5.0', currentVersion: '0.4.9', date: null, body: '修复' }

// An install that announces its download the way the native side does.
function installAnnouncing(contentLength: number | null, chunks: number[]) {
  answer({
    updater_install: () => {
      emit(UPDATE_PROGRESS_EVENT, { event: 'started', contentLength })
      for (const chunkLength of chunks) emit(UPDATE_PROGRESS_EVENT, { event: 'progress', chunkLength })
      emit(UPDATE_PROGRESS_EVENT, { event: 'finished' })
      return null
    },
    app_relaunch: () => null,
  })
}

beforeEach(() => {
  resetBridge()
  useUpdateStore.setState(useUpdateStore.getInitialState(), true)
})

describe('installUpdate', () => {
  it('reports download, install and done, then restarts the application', async () => {
    installAnnouncing(100, [40, 60])
    const seen: UpdateProgress[] = []
    await installUpdate(update, (p) => seen.push(p))
    expect(seen).toEqual([
      { phase: 'downloading', downloaded: 0, total: 100 },
      { phase: 'downloading', downloaded: 40, total: 100 },
      { phase: 'downloading', downloaded: 100, total: 100 },
      { phase: 'installing', downloaded: 100, total: 100 },
      { phase: 'done', downloaded: 100, total: 100 },
    ])
    expect(callsOf('updater_install')[0].args).toEqual({ version: '0.5.0' })
    expect(journal.filter((j) => j.startsWith('invoke')).slice(-2)).toEqual(['invoke updater_install', 'invoke app_relaunch'])
    expect(listenerCount(UPDATE_PROGRESS_EVENT)).toBe(0)
  })

  it('an unannounced length counts as 0', async () => {
    installAnnouncing(null, [10])
    const seen: UpdateProgress[] = []
    await installUpdate(update, (p) => seen.push(p))
    expect(seen.at(-1)).toEqual({ phase: 'done', downloaded: 0, total: 0 })
  })

  it('a refused install never restarts and stops listening', async () => {
    answer({ updater_install: fails('更新包签名无效，已拒绝安装'), app_relaunch: () => null })
    await expect(installUpdate(update, () => {})).rejects.toEqual({ message: '更新包签名无效，已拒绝安装' })
    expect(callsOf('app_relaunch')).toHaveLength(0)
    expect(listenerCount(UPDATE_PROGRESS_EVENT)).toBe(0)
  })

  it('the connection ending with the old process is not a failure', async () => {
    answer({
      updater_install: () => null,
      app_relaunch: () => {
        throw new BridgeDisconnected()
      },
    })
    await expect(installUpdate(update, () => {})).resolves.toBeUndefined()
  })
})

describe('updateNow', () => {
  it('fails with the no-update text when the check finds nothing', async () => {
    answer({ updater_check: () => null })
    await expect(updateNow(() => {})).rejects.toThrow(NO_UPDATE_TEXT)
    expect(callsOf('updater_install')).toHaveLength(0)
  })

  it('installs what the check found', async () => {
    installAnnouncing(1, [1])
    answer({ updater_check: () => update })
    await updateNow(() => {})
    expect(callsOf('updater_install')[0].args).toEqual({ version: '0.5.0' })
  })
})

describe('runCheck', () => {
  it('keeps what the check found, clears it when a later check finds nothing, keeps it when a check fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    answer({ updater_check: () => update })
    await useUpdateStore.getState().runCheck()
    expect(useUpdateStore.getState().pendingUpdate).toEqual(update)

    answer({ updater_check: fails('网络错误: x') })
    await useUpdateStore.getState().runCheck()
    expect(useUpdateStore.getState().pendingUpdate).toEqual(update)
    expect(warn).toHaveBeenCalledWith('应用更新检查失败', { message: '网络错误: x' })

    answer({ updater_check: () => null })
    await useUpdateStore.getState().runCheck()
    expect(useUpdateStore.getState().pendingUpdate).toBeNull()
    warn.mockRestore()
  })
})
