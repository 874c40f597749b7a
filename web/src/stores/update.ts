// The client update the last check found, and the optional update dialog.
import { create } from 'zustand'
import { checkForUpdate, type Update } from '../services/updater'

export interface UpdateState {
  pendingUpdate: Update | null
  modalOpen: boolean
  runCheck: () => Promise<void>
  openModal: () => void
  closeModal: () => void
}

export const useUpdateStore = create<UpdateState>()((set) => ({
  pendingUpdate: null,
  modalOpen: false,

  runCheck: async () => {
    try {
      set({ pendingUpdate: await checkForUpdate() })
    } catch (e) {
      console.warn('应用更新检查失败', e)
    }
  },

  openModal: () => set({ modalOpen: true }),
  closeModal: () => set({ modalOpen: false }),
}))
