// What the frame around the pages keeps: the current page, the forced-update
// target, the engine-upgraded notice and the client's version text.
import { create } from 'zustand'
import { invoke } from '../bridge'
import type { PageId } from '../pages/pageIds'

export interface ForcedUpdate {
  latestVersion: string
  downloadUrl: string
}

// How long the engine-upgraded notice stays.
export const ENGINE_NOTICE_MS = 6000

export interface ShellState {
  page: PageId
  forcedUpdate: ForcedUpdate | null
  engineUpgradedVersion: string | null
  appVersion: string | null
  navigate: (page: PageId) => void
  forceUpdate: (target: ForcedUpdate) => void
  showEngineUpgraded: (version: string) => void
  hideEngineUpgraded: () => void
  loadAppVersion: () => Promise<void>
}

export const useShellStore = create<ShellState>()((set, get) => {
  let noticeTimer: ReturnType<typeof setTimeout> | null = null
  let versionAsked = false
  const clearNoticeTimer = () => {
    if (noticeTimer !== null) clearTimeout(noticeTimer)
    noticeTimer = null
  }

  return {
    page: 'home',
    forcedUpdate: null,
    engineUpgradedVersion: null,
    appVersion: null,

    navigate: (page) => set({ page }),

    // Once set, the target stays for the life of the page.
    forceUpdate: (target) => {
      if (get().forcedUpdate === null) set({ forcedUpdate: target })
    },

    showEngineUpgraded: (version) => {
      clearNoticeTimer()
      set({ engineUpgradedVersion: version })
      noticeTimer = setTimeout(() => {
        noticeTimer = null
        set({ engineUpgradedVersion: null })
      }, ENGINE_NOTICE_MS)
    },

    hideEngineUpgraded: () => {
      clearNoticeTimer()
      set({ engineUpgradedVersion: null })
    },

    // Asked once; nothing is shown until it arrives.
    loadAppVersion: async () => {
      if (versionAsked) return
      versionAsked = true
      try {
        set({ appVersion: await invoke<string>('get_app_version') })
      } catch (e) {
        versionAsked = false
        console.warn('版本号获取失败', e)
      }
    },
  }
})
