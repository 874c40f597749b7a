import { useEffect, useState } from 'react'
import type { PageId } from '../pages/pageIds'
import { useEngineInstallStore } from '../stores/engineInstall'
import { useNodeStore, type MissingEngine } from '../stores/node'
import { useShallow } from 'zustand/react/shallow'

// How long the flash marker stays (two 0.4 s pulses).
export const BANNER_FLASH_MS = 900

export function missingEngineText(missing: MissingEngine[]): string {
  if (missing.length === 1) return `${missing[0].displayName} 引擎运行时未安装，模型下载/加载需先安装`
  const names = missing.map((m) => m.displayName).join('、')
  return `${missing.length} 个引擎运行时未安装（${names}），模型下载/加载需先安装`
}

// Plays the flash again from the start each time the attention counter moves.
function useFlash(seq: number): boolean {
  const [flashing, setFlashing] = useState(false)
  useEffect(() => {
    if (seq === 0) return
    setFlashing(false)
    const frame = requestAnimationFrame(() => setFlashing(true))
    const timer = setTimeout(() => setFlashing(false), BANNER_FLASH_MS)
    return () => {
      cancelAnimationFrame(frame)
      clearTimeout(timer)
    }
  }, [seq])
  return flashing
}

export function MissingEngineBanner({ navigate }: { navigate: (page: PageId) => void }) {
  const missing = useNodeStore(useShallow((s) => s.missingEngines))
  const seq = useNodeStore((s) => s.bannerAttentionSeq)
  const flashing = useFlash(seq)
  if (missing.length === 0) return null

  const install = () => {
    useEngineInstallStore.getState().setPending(missing.map((m) => m.engineType))
    navigate('settings')
  }
  return (
    <div className={flashing ? 'box box-warning engine-banner banner-flash' : 'box box-warning engine-banner'} role="status">
      <span>{missingEngineText(missing)}</span>
      <button type="button" className="btn btn-secondary btn-small" onClick={install}>
        去安装
      </button>
    </div>
  )
}
