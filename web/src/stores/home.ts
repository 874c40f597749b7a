// What the home page keeps of its own: the earnings summary, the refresh of
// the statistics, and an update started from the register-rejection box.
import { create } from 'zustand'
import { errorText, invoke } from '../bridge'
import { updateNow } from '../services/updater'
import { useNodeStore } from './node'

export interface EarningsSummary {
  currentEarnings: number
  totalEarned: number
  totalWithdrawn: number
}

export const STATUS_REFRESH_MS = 5000
export const STATS_REFRESH_MS = 30000

export interface HomeState {
  earnings: EarningsSummary | null
  refreshing: boolean
  updateProgress: string | null
  updateError: string | null
  refreshEarnings: () => Promise<void>
  refreshStats: () => Promise<void>
  runUpdate: () => Promise<void>
  clearUpdateError: () => void
  // Starts the page's refreshes; the returned function stops them.
  startPolling: () => () => void
}

export const useHomeStore = create<HomeState>()((set, get) => ({
  earnings: null,
  refreshing: false,
  updateProgress: null,
  updateError: null,

  refreshEarnings: async () => {
    try {
      set({ earnings: await invoke<EarningsSummary>('get_earnings_summary') })
    } catch {
      // the last summary stays
    }
  },

  refreshStats: async () => {
    set({ refreshing: true })
    try {
      await Promise.all([useNodeStore.getState().refreshInferenceStats(), get().refreshEarnings()])
    } finally {
      set({ refreshing: false })
    }
  },

  runUpdate: async () => {
    set({ updateError: null, updateProgress: '检查更新中...' })
    try {
      await updateNow((p) => {
        if (p.phase === 'downloading' && p.total > 0) {
          set({ updateProgress: `下载中 ${Math.round((p.downloaded / p.total) * 100)}%` })
        } else if (p.phase === 'installing') {
          set({ updateProgress: '安装中...' })
        }
      })
    } catch (e) {
      set({ updateProgress: null, updateError: errorText(e) })
    }
  },

  clearUpdateError: () => set({ updateError: null }),

  startPolling: () => {
    const node = useNodeStore.getState()
    const status = () => void node.refreshStatus().catch(() => {})
    const metrics = () => void node.refreshMachineMetrics()
    const stats = () => {
      void node.refreshInferenceStats()
      void get().refreshEarnings()
    }
    status()
    void node.refreshModels()
    stats()
    void node.refreshProductDict()
    metrics()
    const timers = [
      setInterval(status, STATUS_REFRESH_MS),
      setInterval(metrics, STATUS_REFRESH_MS),
      setInterval(stats, STATS_REFRESH_MS),
    ]
    return () => timers.forEach(clearInterval)
  },
}))
