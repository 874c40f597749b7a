import { useState } from 'react'
import { pageErrorText } from '../../services/commandErrors'
import { DangerBox } from '../../components/Boxes'
import { chooseEngineFolder } from '../../services/platform'
import { useSettingsStore } from '../../stores/settings'

export function EngineDirSection() {
  const engineDir = useSettingsStore((s) => s.engineDir)
  const setEngineDir = useSettingsStore((s) => s.setEngineDir)
  const restoreDefaultDir = useSettingsStore((s) => s.restoreDefaultDir)
  const [error, setError] = useState<string | null>(null)

  const choose = async () => {
    setError(null)
    try {
      const chosen = await chooseEngineFolder('选择引擎所在目录', engineDir)
      if (chosen) await setEngineDir(chosen)
    } catch (e) {
      setError(pageErrorText(e))
    }
  }

  return (
    <div className="card dir-card">
      <div className="dir-row">
        <div className="dir-box mono" title={engineDir || undefined} aria-label="引擎目录">
          {engineDir || '未选择'}
        </div>
        <button type="button" className="btn btn-secondary" onClick={() => void choose()}>
          选择目录
        </button>
        <button type="button" className="btn btn-secondary" onClick={() => void restoreDefaultDir()}>
          恢复默认
        </button>
      </div>
      <div className="dir-note">自选目录时，llama.cpp 大模型引擎由你自行管理，不再自动升级</div>
      {error !== null && <DangerBox text={error} onDismiss={() => setError(null)} />}
    </div>
  )
}
