import { create } from 'zustand'
import { errorText, invoke } from '../bridge'

interface AppState {
  version: string | null
  error: string | null
  loadVersion: () => Promise<void>
}

export const useAppStore = create<AppState>()((set) => ({
  version: null,
  error: null,
  loadVersion: async () => {
    try {
      set({ version: await invoke<string>('get_app_version'), error: null })
    } catch (e) {
      set({ error: errorText(e) })
    }
  },
}))
