// The settings page's own state: engine folder, runtimes with their install
// progress, and the client update. Reset on every entry: progress records
// last as long as the page is shown; the installs themselves go on.
import { create } from 'zustand'
import { invoke } from '../bridge'
import type { GpuInfo } from '../pages/settings/machine'
import { pageErrorText } from '../services/commandErrors'
import { checkForUpdate, installUpdate, type Update } from '../services/updater'
import { without } from './maps'

export interface EngineStatus {
  engineType: string
  displayName: string
  installed: boolean
  version: string | null
  buildNo: number | null
  latestVersion: string | null
  latestBuildNo: number | null
}

export type InstallStage = 'detecting' | 'downloading' | 'extracting' | 'done' | 'error' | string

export interface InstallProgress {
  engineType: string
  stage: InstallStage
  percent: number
  message?: string
}

// How long a finished install keeps its panel.
export const DONE_PANEL_MS = 2000

export function isUpdatable(row: EngineStatus): boolean {
  return row.installed && row.buildNo != null && row.latestBuildNo != null && row.latestBuildNo > row.buildNo
}

interface ClientUpdate {
  checking: boolean
  found: Update | null
  upToDate: boolean
  error: string | null
  installing: boolean
  percent: number
}

const idleUpdate: ClientUpdate = { checking: false, found: null, upToDate: false, error: null, installing: false, percent: 0 }

interface SettingsState {
  engineDir: string
  configLoaded: boolean
  rows: EngineStatus[]
  gpu: GpuInfo | null
  installing: Record<string, boolean>
  deleting: Record<string, boolean>
  progress: Record<string, InstallProgress>
  deleteError: string | null
  appVersion: string | null
  update: ClientUpdate

  enter: (pendingInstalls: string[]) => Promise<void>
  fetchStatuses: () => Promise<void>
  setEngineDir: (dir: string) => Promise<void>
  restoreDefaultDir: () => Promise<void>
  onProgress: (record: InstallProgress) => void
  install: (engineType: string) => Promise<void>
  updateEngine: (engineType: string) => Promise<void>
  deleteEngine: (engineType: string) => Promise<void>
  clearDeleteError: () => void
  checkUpdate: () => Promise<void>
  installClientUpdate: () => Promise<void>
}

const initial = {
  engineDir: '',
  configLoaded: false,
  rows: [] as EngineStatus[],
  gpu: null,
  installing: {},
  deleting: {},
  progress: {},
  deleteError: null,
  appVersion: null,
  update: idleUpdate,
}

export const useSettingsStore = create<SettingsState>()((set, get) => {
  const setFlag = (field: 'installing' | 'deleting', engineType: string, on: boolean) =>
    set((s) => ({ [field]: on ? { ...s[field], [engineType]: true } : without(s[field], engineType) }))
  const setUpdate = (patch: Partial<ClientUpdate>) => set((s) => ({ update: { ...s.update, ...patch } }))

  // A command that failed before any progress said so: the panel must not
  // stay at its first step.
  const failedWithoutRecord = (engineType: string, e: unknown) => {
    const record = get().progress[engineType]
    if (record && record.stage !== 'error' && record.stage !== 'done') {
      get().onProgress({ engineType, stage: 'error', percent: -1, message: pageErrorText(e) })
    }
  }

  const startRun = (engineType: string) => {
    setFlag('installing', engineType, true)
    set((s) => ({ progress: { ...s.progress, [engineType]: { engineType, percent: 0, stage: 'detecting' } } }))
  }

  return {
    ...initial,

    enter: async (pendingInstalls) => {
      set({ ...initial })
      invoke<string>('get_app_version').then(
        (v) => set({ appVersion: v }),
        () => {},
      )
      invoke<{ engineDir?: string | null }>('get_config').then(
        (config) => {
          set({ configLoaded: true })
          void get().setEngineDir(config.engineDir ?? '')
        },
        (e) => console.warn('读取配置失败', pageErrorText(e)),
      )
      invoke<GpuInfo>('detect_gpu').then(
        (gpu) => set({ gpu }),
        () => {},
      )
      await get().fetchStatuses()
      for (const engineType of pendingInstalls) void get().install(engineType)
    },

    fetchStatuses: async () => {
      try {
        set({ rows: await invoke<EngineStatus[]>('get_engine_statuses') })
      } catch (e) {
        console.warn('获取引擎状态失败', pageErrorText(e))
      }
    },

    setEngineDir: async (dir) => {
      set({ engineDir: dir })
      if (!get().configLoaded || dir === '') return
      try {
        await invoke('save_config_cmd', { modelsDir: '', engineDir: dir })
      } catch (e) {
        console.warn('保存引擎目录失败', pageErrorText(e))
      }
      await get().fetchStatuses()
    },

    restoreDefaultDir: async () => {
      try {
        const defaults = await invoke<{ engineDir: string }>('get_default_paths')
        if (defaults.engineDir === get().engineDir) await get().fetchStatuses()
        else await get().setEngineDir(defaults.engineDir)
      } catch (e) {
        console.warn('获取默认目录失败', pageErrorText(e))
      }
    },

    onProgress: (record) => {
      set((s) => ({ progress: { ...s.progress, [record.engineType]: record } }))
      if (record.stage !== 'done' && record.stage !== 'error') return
      void get().fetchStatuses()
      if (record.stage === 'done') {
        setTimeout(() => {
          const current = get().progress[record.engineType]
          if (current === record || current?.stage === 'done') {
            set((s) => ({ progress: without(s.progress, record.engineType) }))
          }
        }, DONE_PANEL_MS)
      }
    },

    install: async (engineType) => {
      console.log('[engine-install] install start:', engineType)
      startRun(engineType)
      try {
        await invoke('download_engine', { engineType })
      } catch (e) {
        failedWithoutRecord(engineType, e)
      }
      await get().fetchStatuses()
      setFlag('installing', engineType, false)
    },

    updateEngine: async (engineType) => {
      startRun(engineType)
      try {
        await invoke('update_engine', { engineType })
      } catch (e) {
        failedWithoutRecord(engineType, e)
      }
      setFlag('installing', engineType, false)
      await get().fetchStatuses()
    },

    deleteEngine: async (engineType) => {
      setFlag('deleting', engineType, true)
      set({ deleteError: null })
      try {
        await invoke('delete_engine', { engineType })
      } catch (e) {
        set({ deleteError: pageErrorText(e) })
      }
      setFlag('deleting', engineType, false)
      await get().fetchStatuses()
    },

    clearDeleteError: () => set({ deleteError: null }),

    checkUpdate: async () => {
      setUpdate({ checking: true, found: null, upToDate: false, error: null })
      try {
        const found = await checkForUpdate()
        setUpdate({ found, upToDate: found === null })
      } catch (e) {
        setUpdate({ error: pageErrorText(e) })
      }
      setUpdate({ checking: false })
    },

    installClientUpdate: async () => {
      const found = get().update.found
      if (!found) return
      setUpdate({ installing: true, error: null, percent: 0 })
      try {
        await installUpdate(found, (p) => {
          if (p.total > 0) setUpdate({ percent: Math.round((p.downloaded / p.total) * 100) })
        })
      } catch (e) {
        setUpdate({ installing: false, error: pageErrorText(e) })
      }
    },
  }
})
