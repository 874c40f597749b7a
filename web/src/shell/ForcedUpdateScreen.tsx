import { useState } from 'react'
import { UrlInPage } from '../components/UrlInPage'
import { openUrl } from '../services/platform'
import { updateNow } from '../services/updater'
import { useShellStore } from '../stores/shell'
import { UpdateFailure, UpdateProgressView } from './UpdateProgressView'
import { useUpdateRun } from './useUpdateRun'

// Blocks the client until it is updated: there is no way past it.
export function ForcedUpdateScreen() {
  const target = useShellStore((s) => s.forcedUpdate)
  const { running, progress, error, run } = useUpdateRun()
  const [inPage, setInPage] = useState(false)
  if (!target) return null
  const downloadUrl = target.downloadUrl

  return (
    <div className="screen-center">
      <div className="panel" data-testid="forced-update">
        <div className="warning-disc" aria-hidden="true">
          ⚠
        </div>
        <h2 className="panel-title">必须更新到新版本</h2>
        <p className="panel-text">
          当前版本已无法继续使用，请更新到 <span className="mono">v{target.latestVersion}</span> 后重新进入。
        </p>
        {progress && <UpdateProgressView progress={progress} />}
        {error !== null && <UpdateFailure text={error} />}
        {error !== null && downloadUrl && (
          <button type="button" className="link" onClick={() => void openUrl(downloadUrl).then(setInPage, () => {})}>
            前往手动下载
          </button>
        )}
        {error !== null && downloadUrl && inPage && <UrlInPage url={downloadUrl} />}
        <button type="button" className="btn btn-primary btn-block" disabled={running} onClick={() => void run(updateNow)}>
          {running ? '更新中…' : '立即更新'}
        </button>
      </div>
    </div>
  )
}
