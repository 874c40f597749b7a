// The models page's own state: its copy of the catalog, the download states,
// the one pause/cancel/delete at a time, the directory and the page error.
// Loading and unloading go through the node store.
import { create } from 'zustand'
import { errorText, invoke, listen } from '../bridge'
import { chooseFolder, confirmWarning } from '../services/dialogs'
import { without } from './maps'
import { useNodeStore, type CatalogRow } from './node'

export type DownloadStage = 'downloading' | 'resuming' | 'paused' | 'cancelled' | 'done' | 'error'

export interface DownloadProgress {
  modelName: string
  stage: DownloadStage
  percent: number | null
  downloadedBytes: number
  totalBytes: number
  message?: string | null
}

export type PageOp = 'pause' | 'cancel' | 'delete'

export const METRICS_REFRESH_MS = 5000
// How long a finished or cancelled download's panel stays.
export const DOWNLOAD_ROW_LINGER_MS = 1800
const MIB = 1048576

export interface ModelsPageState {
  rows: CatalogRow[]
  downloads: Record<string, DownloadProgress>
  starting: Record<string, true>
  op: { model: string; op: PageOp } | null
  error: string | null
  refreshing: boolean
  modelsDir: string
  engineDir: string
  unloadableOpen: boolean

  enter: () => () => void
  fetchCatalog: () => Promise<void>
  refresh: () => Promise<void>
  clearError: () => void
  toggleUnloadable: () => void
  chooseDir: () => Promise<void>
  restoreDefaultDir: () => Promise<void>
  download: (row: CatalogRow) => Promise<void>
  resume: (row: CatalogRow) => Promise<void>
  pause: (row: CatalogRow) => Promise<void>
  cancel: (row: CatalogRow) => Promise<void>
  remove: (row: CatalogRow) => Promise<void>
  load: (row: CatalogRow) => Promise<void>
  unload: (row: CatalogRow) => Promise<void>
}

// A download's paused or cancelled ending is an outcome, not a failure.
export function isDownloadEnding(text: string): boolean {
  return text.includes('下载已暂停') || text.includes('下载已取消')
}

export function downloadBusy(downloads: Record<string, DownloadProgress>): boolean {
  return Object.values(downloads).some((d) => d.stage === 'downloading' || d.stage === 'resuming' || d.stage === 'paused')
}

function loadedKey(rows: CatalogRow[]): string {
  return rows
    .filter((r) => r.loaded)
    .map((r) => r.name)
    .sort()
    .join('\n')
}

const initial = {
  rows: [] as CatalogRow[],
  downloads: {} as Record<string, DownloadProgress>,
  starting: {} as Record<string, true>,
  op: null,
  error: null,
  refreshing: false,
  modelsDir: '',
  engineDir: '',
  unloadableOpen: false,
}

export const useModelsPageStore = create<ModelsPageState>()((set, get) => {
  // Alive only while the page is shown.
  let lingerTimers = new Set<ReturnType<typeof setTimeout>>()
  let shownLoadedKey = ''
  let entered = 0

  const showFailure = (e: unknown) => set({ error: errorText(e) })
  const showUnlessEnding = (e: unknown) => {
    const text = errorText(e)
    if (!isDownloadEnding(text)) set({ error: text })
  }

  const fetchDownloadStates = async () => {
    try {
      const list = await invoke<DownloadProgress[]>('get_model_download_state')
      const states: Record<string, DownloadProgress> = {}
      for (const record of list ?? []) states[record.modelName] = record
      // States that events set while the listing was on its way win over it.
      set((s) => ({ downloads: { ...states, ...s.downloads } }))
    } catch {
      // the known states stay
    }
  }

  // Models whose download or continuation runs: a "done" then ends one file
  // of the model, and the model is done only when the command succeeds.
  const running = new Set<string>()

  const show = (record: DownloadProgress) => {
    set((s) => ({ starting: without(s.starting, record.modelName), downloads: { ...s.downloads, [record.modelName]: record } }))
    if (record.stage !== 'done' && record.stage !== 'cancelled') return
    void get().fetchCatalog()
    const timer = setTimeout(() => {
      lingerTimers.delete(timer)
      set((s) => {
        const now = s.downloads[record.modelName]
        return now && now.stage === record.stage ? { downloads: without(s.downloads, record.modelName) } : {}
      })
    }, DOWNLOAD_ROW_LINGER_MS)
    lingerTimers.add(timer)
  }

  const onProgress = (record: DownloadProgress) => {
    show(record.stage === 'done' && running.has(record.modelName) ? { ...record, stage: 'downloading' } : record)
  }

  // Every file of the row that is not on disk: files in place answer "done"
  // at once, without a request.
  const fetchFiles = (row: CatalogRow) => {
    const files = row.files.map(({ role, filename, downloadUrl }) => ({ role, filename, downloadUrl }))
    return invoke('download_model', { modelName: row.name, files, engineType: row.engineType })
  }

  const runDownload = async (row: CatalogRow, work: () => Promise<unknown>) => {
    running.add(row.name)
    try {
      await work()
      running.delete(row.name)
      const last = get().downloads[row.name]
      const bytes = last?.totalBytes || last?.downloadedBytes || 0
      show({ modelName: row.name, stage: 'done', percent: 100, downloadedBytes: bytes, totalBytes: bytes })
    } catch (e) {
      running.delete(row.name)
      showUnlessEnding(e)
    }
  }

  const saveDir = async (modelsDir: string) => {
    try {
      await invoke('save_config_cmd', { modelsDir, engineDir: get().engineDir })
      set({ modelsDir })
      await get().fetchCatalog()
    } catch (e) {
      showFailure(e)
    }
  }

  const runOp = async (row: CatalogRow, op: PageOp, work: () => Promise<void>) => {
    set({ op: { model: row.name, op } })
    try {
      await work()
    } catch (e) {
      showFailure(e)
    } finally {
      set({ op: null })
    }
  }

  return {
    ...initial,

    enter: () => {
      entered += 1
      const visit = entered
      set({ ...initial })
      shownLoadedKey = ''
      const node = useNodeStore.getState()
      invoke<{ modelsDir?: string; engineDir?: string }>('get_config').then(
        (config) => visit === entered && set({ modelsDir: config.modelsDir ?? '', engineDir: config.engineDir ?? '' }),
        (e) => visit === entered && showFailure(e),
      )
      void node.refreshEngineStatuses()
      void node.refreshProductDict()
      void node.refreshMachineMetrics()
      const metricsTimer = setInterval(() => void useNodeStore.getState().refreshMachineMetrics(), METRICS_REFRESH_MS)
      void get().fetchCatalog()
      void fetchDownloadStates()
      const stopListening = listen<DownloadProgress>('model-download-progress', onProgress)
      return () => {
        clearInterval(metricsTimer)
        stopListening()
        lingerTimers.forEach(clearTimeout)
        lingerTimers = new Set()
        entered += 1
      }
    },

    fetchCatalog: async () => {
      try {
        const rows = await invoke<CatalogRow[]>('list_model_catalog')
        set({ rows })
        const key = loadedKey(rows)
        if (key !== shownLoadedKey) {
          // A new set of loaded models: the catalog is asked once more.
          shownLoadedKey = key
          void get().fetchCatalog()
        }
      } catch (e) {
        set({ rows: [], error: errorText(e) || '获取模型目录失败' })
      }
    },

    refresh: async () => {
      set({ refreshing: true })
      try {
        await get().fetchCatalog()
      } finally {
        set({ refreshing: false })
      }
    },

    clearError: () => set({ error: null }),
    toggleUnloadable: () => set((s) => ({ unloadableOpen: !s.unloadableOpen })),

    chooseDir: async () => {
      if (downloadBusy(get().downloads)) return
      const folder = await chooseFolder('选择模型目录', get().modelsDir)
      if (folder) await saveDir(folder)
    },

    restoreDefaultDir: async () => {
      if (downloadBusy(get().downloads)) return
      try {
        const defaults = await invoke<{ modelsDir: string }>('get_default_paths')
        if (defaults.modelsDir !== get().modelsDir) await saveDir(defaults.modelsDir)
      } catch (e) {
        showFailure(e)
      }
    },

    download: async (row) => {
      if (get().starting[row.name]) return
      if (!useNodeStore.getState().ensureEngineReady(row.engineType)) return
      const optimistic: DownloadProgress = {
        modelName: row.name,
        stage: 'downloading',
        percent: 0,
        downloadedBytes: 0,
        totalBytes: (row.sizeMb ?? 0) * MIB,
      }
      set((s) => ({
        error: null,
        starting: { ...s.starting, [row.name]: true },
        downloads: { ...s.downloads, [row.name]: optimistic },
      }))
      await runDownload(row, () => fetchFiles(row))
      set((s) => ({ starting: without(s.starting, row.name) }))
    },

    resume: async (row) => {
      set({ error: null })
      await runDownload(row, async () => {
        await invoke('resume_model_download', { modelName: row.name })
        // Files that had not started when the download stopped have nothing
        // to continue: they come now.
        await fetchFiles(row)
      })
    },

    pause: async (row) => {
      if (get().op) return
      await runOp(row, 'pause', () => invoke('pause_model_download', { modelName: row.name }))
    },

    cancel: async (row) => {
      if (get().op) return
      const failed = get().downloads[row.name]?.stage === 'error'
      const text = failed
        ? '确定清理该模型的残留文件吗？临时分片将被删除。'
        : '确定取消该模型下载吗？已下载的临时分片会被清理。'
      if (!(await confirmWarning('确认操作', text))) return
      if (get().op) return
      await runOp(row, 'cancel', () => invoke('cancel_model_download', { modelName: row.name }))
    },

    remove: async (row) => {
      if (get().op) return
      if (!(await confirmWarning('确认删除', `确认删除本地模型 "${row.name}" 吗？`))) return
      if (get().op) return
      set({ error: null })
      await runOp(row, 'delete', async () => {
        await invoke('delete_local_model', { modelName: row.name, files: row.files.map((f) => f.filename) })
        await get().fetchCatalog()
      })
    },

    load: async (row) => {
      const node = useNodeStore.getState()
      if (!node.ensureEngineReady(row.engineType)) return
      set({ error: null })
      try {
        await node.loadModel(row.name, row.files ?? [], row.engineType ?? '')
      } catch (e) {
        showFailure(e)
      }
      await get().fetchCatalog()
    },

    unload: async (row) => {
      await useNodeStore.getState().unloadModel(row.name)
      await get().fetchCatalog()
    },
  }
})

