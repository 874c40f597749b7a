// The feedback page: the text being written, its sending and the history.
import { create } from 'zustand'
import { invoke } from '../bridge'
import { pageErrorText } from '../services/commandErrors'

export const MAX_FEEDBACK_CHARS = 500
export const THANKS_MS = 3000

export interface FeedbackItem {
  content: string
  clientVersion?: string | null
  createdAt: string
}

interface FeedbackState {
  text: string
  submitting: boolean
  success: boolean
  error: string | null
  logOffered: boolean
  // The log folder's path when the client has no window to open it in.
  logDir: string | null
  history: FeedbackItem[]

  enter: () => Promise<void>
  loadHistory: () => Promise<void>
  setText: (text: string) => void
  submit: () => Promise<void>
  openLogDir: () => Promise<void>
  clearError: () => void
  clearSuccess: () => void
}

const initial = {
  text: '',
  submitting: false,
  success: false,
  error: null,
  logOffered: false,
  logDir: null,
  history: [] as FeedbackItem[],
}

export const useFeedbackStore = create<FeedbackState>()((set, get) => {
  let thanksTimer: ReturnType<typeof setTimeout> | null = null
  return {
    ...initial,

    enter: async () => {
      if (thanksTimer) clearTimeout(thanksTimer)
      set({ ...initial })
      invoke<boolean>('is_feedback_log_enabled').then(
        (enabled) => set({ logOffered: enabled === true }),
        () => set({ logOffered: false }),
      )
      await get().loadHistory()
    },

    loadHistory: async () => {
      try {
        const items = await invoke<unknown>('get_feedback_history')
        set({ history: Array.isArray(items) ? (items as FeedbackItem[]) : [] })
      } catch {
        // the table stays as it was
      }
    },

    setText: (text) => set({ text: text.slice(0, MAX_FEEDBACK_CHARS) }),

    submit: async () => {
      const content = get().text.trim()
      if (content === '' || get().submitting) return
      set({ error: null, submitting: true })
      try {
        await invoke('submit_feedback', { content })
        set({ text: '', success: true })
        if (thanksTimer) clearTimeout(thanksTimer)
        thanksTimer = setTimeout(() => set({ success: false }), THANKS_MS)
        void get().loadHistory()
      } catch (e) {
        set({ error: pageErrorText(e) })
      }
      set({ submitting: false })
    },

    openLogDir: async () => {
      try {
        const answer = await invoke<{ opened: boolean; path: string } | null>('open_log_dir')
        set({ logDir: answer?.opened === false ? answer.path : null })
      } catch (e) {
        set({ error: pageErrorText(e) })
      }
    },

    clearError: () => set({ error: null }),
    clearSuccess: () => set({ success: false }),
  }
})
