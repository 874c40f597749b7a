// The node, its models and engines, the machine and the hang-up mode. Lives
// across logins: its event-driven fields keep updating on the login screen.
import { create, type StateCreator } from 'zustand'
import { errorText, invoke } from '../bridge'
import { without } from './maps'

export type WsStatus = 'disconnected' | 'connecting' | 'connected'
export type ConcurrencyMode = 'idle' | 'full'

export interface LoadedEngine {
  model: string
  engineType: string
  activeTasks: number
  effectiveConcurrency: number
}

// The get_node_status result; the store takes it over wholesale.
export interface NodeStatus {
  ws_status: WsStatus
  node_id: number | null
  active_tasks: number
  effective_concurrency: number
  external_load_paused: boolean
  loaded_model: string | null
  loaded_engines: LoadedEngine[]
}

// The answer also brings the last checks of each loaded model, so a page
// opened after them shows them too; the events keep an open page current.
type StatusAnswer = NodeStatus & {
  selfProbes: Record<string, SelfProbe>
  modelProbeStates: Record<string, ModelProbeAck>
}

export interface ModelFile {
  role: string
  filename: string
  downloadUrl?: string
}

// One row of list_model_catalog; the fields the shared widgets read.
export interface CatalogRow {
  name: string
  description?: string
  productCode?: string
  engineType: string
  files: ModelFile[]
  needsDownload?: boolean
  sizeMb?: number
  minVramMb?: number | null
  prices?: Price[]
  fit?: { verdict: string; reasonUser?: string; reasonTech?: string } | null
  localExists?: boolean
  loaded?: boolean
}

export interface Price {
  billingUnit: string
  billingUnitDisplayName?: string | null
  inputPrice: number
  outputPrice: number
}

// The get_machine_metrics fields the pages read (MiB).
export interface MachineMetrics {
  gpuInfo?: { backend?: string; vramMb?: number } | null
  memTotalMb?: number
}

export interface ProductStats {
  productCode: string
  billingUnit: string
  successCount: number
  usage: number
  earnings: number
}

export interface InferenceStats {
  totalCount: number
  products: ProductStats[]
}

export interface EngineStatusRow {
  engineType: string
  displayName: string
  installed: boolean
}

export interface EngineState {
  installed: boolean
  displayName: string
}

export interface MissingEngine {
  engineType: string
  displayName: string
}

export interface SelfProbe {
  ok: boolean
  firstTokenMs: number | null
  tokPerSec: number | null
}

export interface ModelProbeAck {
  model: string
  passed: boolean
  code?: string | null
  message?: string | null
  detail?: string | null
}

export interface Product {
  code: string
  displayName: string
}

type PendingOp = 'loading' | 'unloading'

interface StatusSlice extends NodeStatus {
  stoppingNode: boolean
  registerRetrying: boolean
  error: string | null
  register_error: string | null
  register_code: string | null
  register_detail: string | null
  evicted_error: string | null
  evicted_code: string | null
  evicted_detail: string | null
  recovery_attempt: number | null
  recovery_failed_message: string | null
  node_info: Record<string, unknown> | null
  refreshStatus: () => Promise<void>
  readStatus: () => Promise<void>
  retryRegister: () => Promise<void>
  stopNode: () => Promise<void>
  clearError: () => void
}

interface ModelSlice {
  pendingModels: Record<string, PendingOp>
  selfProbes: Record<string, SelfProbe>
  modelProbeStates: Record<string, ModelProbeAck>
  models: CatalogRow[]
  engineStatuses: Record<string, EngineState>
  missingEngines: MissingEngine[]
  bannerAttentionSeq: number
  loadModel: (modelName: string, modelFiles: ModelFile[], engineType: string) => Promise<void>
  unloadModel: (modelName: string) => Promise<void>
  refreshModels: () => Promise<void>
  refreshEngineStatuses: () => Promise<void>
  ensureEngineReady: (engineType: string) => boolean
}

interface MachineSlice {
  machineMetrics: MachineMetrics | null
  inference_stats: InferenceStats | null
  product_dict: Product[]
  refreshMachineMetrics: () => Promise<void>
  refreshInferenceStats: () => Promise<void>
  refreshProductDict: () => Promise<void>
}

interface ModeSlice {
  concurrencyMode: ConcurrencyMode
  modeSwitching: boolean
  modeSwitchSuccess: boolean
  modeError: string | null
  switchConcurrencyMode: (mode: ConcurrencyMode) => Promise<void>
  clearModeError: () => void
}

export type NodeState = StatusSlice & ModelSlice & MachineSlice & ModeSlice

// How long the note of a successful mode switch stays.
export const MODE_SUCCESS_NOTE_MS = 5000

// What a stopped node no longer has to say.
export const clearedNodeNotices = {
  register_error: null,
  register_code: null,
  register_detail: null,
  evicted_error: null,
  evicted_code: null,
  evicted_detail: null,
  recovery_attempt: null,
  recovery_failed_message: null,
} satisfies Partial<NodeState>

const createStatusSlice: StateCreator<NodeState, [], [], StatusSlice> = (set, get) => ({
  ws_status: 'disconnected',
  node_id: null,
  active_tasks: 0,
  effective_concurrency: 0,
  external_load_paused: false,
  loaded_model: null,
  loaded_engines: [],
  stoppingNode: false,
  registerRetrying: false,
  error: null,
  ...clearedNodeNotices,
  node_info: null,

  refreshStatus: async () => {
    await get().readStatus()
    try {
      set({ node_info: await invoke<Record<string, unknown>>('get_node_info') })
    } catch {
      // the last good value stays
    }
  },

  // The local status only; asks the platform nothing.
  readStatus: async () => {
    set(await invoke<StatusAnswer>('get_node_status'))
  },

  retryRegister: async () => {
    set({ registerRetrying: true, error: null })
    try {
      await invoke('retry_register')
    } catch (e) {
      set({ error: errorText(e) })
    } finally {
      set({ registerRetrying: false })
    }
  },

  stopNode: async () => {
    set({ stoppingNode: true, error: null })
    try {
      await invoke('stop_node')
      set({ ...clearedNodeNotices, selfProbes: {}, loaded_engines: [] })
    } catch (e) {
      set({ error: errorText(e) })
    } finally {
      set({ stoppingNode: false })
    }
  },

  clearError: () => set({ error: null }),
})

const createModelSlice: StateCreator<NodeState, [], [], ModelSlice> = (set, get) => {
  // After a load or unload both views are refreshed; neither failure matters here.
  const refreshAfterChange = () => Promise.allSettled([get().refreshStatus(), get().refreshModels()])

  return {
    pendingModels: {},
    selfProbes: {},
    modelProbeStates: {},
    models: [],
    engineStatuses: {},
    missingEngines: [],
    bannerAttentionSeq: 0,

    loadModel: async (modelName, modelFiles, engineType) => {
      set((s) => ({ pendingModels: { ...s.pendingModels, [modelName]: 'loading' }, error: null }))
      try {
        await invoke('load_model', { modelName, modelFiles, engineType })
        await refreshAfterChange()
      } catch (e) {
        set({ error: errorText(e) })
        throw e
      } finally {
        set((s) => ({ pendingModels: without(s.pendingModels, modelName) }))
      }
    },

    unloadModel: async (modelName) => {
      set((s) => ({ pendingModels: { ...s.pendingModels, [modelName]: 'unloading' }, error: null }))
      try {
        await invoke('unload_model', { modelName })
        set((s) => ({
          modelProbeStates: without(s.modelProbeStates, modelName),
          selfProbes: without(s.selfProbes, modelName),
        }))
        await refreshAfterChange()
      } catch (e) {
        set({ error: errorText(e) })
      } finally {
        set((s) => ({ pendingModels: without(s.pendingModels, modelName) }))
      }
    },

    refreshModels: async () => {
      try {
        set({ models: await invoke<CatalogRow[]>('list_model_catalog') })
      } catch {
        // the old list stays
      }
      void get().refreshEngineStatuses()
    },

    refreshEngineStatuses: async () => {
      try {
        const rows = await invoke<EngineStatusRow[]>('get_engine_statuses')
        const statuses: Record<string, EngineState> = {}
        for (const row of rows) statuses[row.engineType] = { installed: row.installed, displayName: row.displayName }
        set({ engineStatuses: statuses })
      } catch {
        // the old map stays
      }
      set((s) => ({ missingEngines: missingEnginesOf(s.models, s.engineStatuses) }))
    },

    ensureEngineReady: (engineType) => {
      const status = get().engineStatuses[engineType]
      if (status && !status.installed) {
        set((s) => ({ bannerAttentionSeq: s.bannerAttentionSeq + 1 }))
        return false
      }
      return true
    },
  }
}

// The catalog's engine types whose runtime is known and not installed, each
// once, in the order the catalog first names them.
export function missingEnginesOf(models: CatalogRow[], statuses: Record<string, EngineState>): MissingEngine[] {
  const seen = new Set<string>()
  const missing: MissingEngine[] = []
  for (const { engineType } of models) {
    if (seen.has(engineType)) continue
    seen.add(engineType)
    const status = statuses[engineType]
    if (status && !status.installed) missing.push({ engineType, displayName: status.displayName })
  }
  return missing
}

const createMachineSlice: StateCreator<NodeState, [], [], MachineSlice> = (set) => ({
  machineMetrics: null,
  inference_stats: null,
  product_dict: [],

  refreshMachineMetrics: async () => {
    try {
      set({ machineMetrics: await invoke<MachineMetrics>('get_machine_metrics') })
    } catch {
      // background refresh: the last value stays
    }
  },

  refreshInferenceStats: async () => {
    try {
      set({ inference_stats: await invoke<InferenceStats>('get_inference_stats') })
    } catch {
      // background refresh: the last value stays
    }
  },

  refreshProductDict: async () => {
    try {
      const config = await invoke<{ products?: Product[] | null }>('get_remote_config')
      set({ product_dict: config.products ?? [] })
    } catch {
      // background refresh: the last value stays
    }
  },
})

const createModeSlice: StateCreator<NodeState, [], [], ModeSlice> = (set, get) => {
  let successTimer: ReturnType<typeof setTimeout> | null = null
  return {
    concurrencyMode: 'idle',
    modeSwitching: false,
    modeSwitchSuccess: false,
    modeError: null,

    switchConcurrencyMode: async (mode) => {
      if (mode === get().concurrencyMode) return
      set({ modeSwitching: true, modeError: null, modeSwitchSuccess: false })
      try {
        await invoke('switch_concurrency_mode_cmd', { mode })
        set({ concurrencyMode: mode, modeSwitching: false, modeSwitchSuccess: true })
        if (successTimer !== null) clearTimeout(successTimer)
        successTimer = setTimeout(() => {
          successTimer = null
          set({ modeSwitchSuccess: false })
        }, MODE_SUCCESS_NOTE_MS)
      } catch (e) {
        set({ modeError: errorText(e), modeSwitching: false })
      }
    },

    clearModeError: () => set({ modeError: null }),
  }
}

export const useNodeStore = create<NodeState>()((...a) => ({
  ...createStatusSlice(...a),
  ...createModelSlice(...a),
  ...createMachineSlice(...a),
  ...createModeSlice(...a),
}))
