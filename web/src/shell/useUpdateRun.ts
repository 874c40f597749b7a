import { useCallback, useState } from 'react'
import { errorText } from '../bridge'
import type { UpdateProgress } from '../services/updater'

type UpdateWork = (onProgress: (p: UpdateProgress) => void) => Promise<void>

// One update run of a screen: its progress and its failure. After a success
// the run stays "running" while the application restarts.
export function useUpdateRun() {
  const [running, setRunning] = useState(false)
  const [progress, setProgress] = useState<UpdateProgress | null>(null)
  const [error, setError] = useState<string | null>(null)

  const run = useCallback(async (work: UpdateWork) => {
    setRunning(true)
    setError(null)
    setProgress(null)
    try {
      await work(setProgress)
    } catch (e) {
      setProgress(null)
      setError(errorText(e))
      setRunning(false)
    }
  }, [])

  return { running, progress, error, run }
}
