// The self-update functions over the native updater: check, then download,
// verify and install, then restart the application.
import { BridgeDisconnected, invoke, listen } from '../bridge'

// An update the native side found and will install when asked.
export interface Update {
  version: string
  currentVersion: string
  date: string | null
  body: string | null
}

export type UpdatePhase = 'downloading' | 'installing' | 'done'

export interface UpdateProgress {
  phase: UpdatePhase
  downloaded: number
  total: number
}

// What the native side announces while it downloads the package.
type DownloadEvent =
  | { event: 'started'; contentLength: number | null }
  | { event: 'progress'; chunkLength: number }
  | { event: 'finished' }

export const UPDATE_PROGRESS_EVENT = 'updater-progress'
export const NO_UPDATE_TEXT = '未发现可用更新，请稍后重试或联系管理员'

// The newer signed release, or null when there is none.
export function checkForUpdate(): Promise<Update | null> {
  return invoke<Update | null>('updater_check')
}

export async function installUpdate(update: Update, onProgress: (p: UpdateProgress) => void): Promise<void> {
  let total = 0
  let downloaded = 0
  const stop = listen<DownloadEvent>(UPDATE_PROGRESS_EVENT, (e) => {
    if (e.event === 'started') {
      total = e.contentLength ?? 0
      downloaded = 0
      onProgress({ phase: 'downloading', downloaded, total })
    } else if (e.event === 'progress') {
      downloaded += e.chunkLength
      onProgress({ phase: 'downloading', downloaded, total })
    } else if (e.event === 'finished') {
      onProgress({ phase: 'installing', downloaded: total, total })
    }
  })
  try {
    await invoke('updater_install', { version: update.version })
  } finally {
    stop()
  }
  onProgress({ phase: 'done', downloaded: total, total })
  // The connection ends with the old process; that is the restart, not a failure.
  await invoke('app_relaunch').catch((e) => {
    if (!(e instanceof BridgeDisconnected)) throw e
  })
}

export async function updateNow(onProgress: (p: UpdateProgress) => void): Promise<void> {
  const update = await checkForUpdate()
  if (!update) throw new Error(NO_UPDATE_TEXT)
  await installUpdate(update, onProgress)
}
