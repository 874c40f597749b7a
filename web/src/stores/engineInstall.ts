// The engine runtimes that the missing-engine banner hands to the settings page.
import { create } from 'zustand'

export interface EngineInstallState {
  pendingInstall: string[]
  setPending: (engineTypes: string[]) => void
  consume: () => string[]
}

export const useEngineInstallStore = create<EngineInstallState>()((set, get) => ({
  pendingInstall: [],

  setPending: (engineTypes) => {
    console.log('[engine-install] setPending:', engineTypes)
    set({ pendingInstall: engineTypes })
  },

  consume: () => {
    const taken = get().pendingInstall
    console.log('[engine-install] consume:', taken)
    if (taken.length > 0) set({ pendingInstall: [] })
    return taken
  },
}))
