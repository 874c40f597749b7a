import { installUpdate } from '../services/updater'
import { useNodeStore } from '../stores/node'
import { useUpdateStore } from '../stores/update'
import { UpdateFailure, UpdateProgressView } from './UpdateProgressView'
import { useUpdateRun } from './useUpdateRun'

// The optional update; only "稍后再说" closes it.
export function UpdateDialog() {
  const update = useUpdateStore((s) => s.pendingUpdate)
  const closeModal = useUpdateStore((s) => s.closeModal)
  const sharing = useNodeStore((s) => s.ws_status === 'connected' || s.ws_status === 'connecting')
  const { running, progress, error, run } = useUpdateRun()
  if (!update) return null

  return (
    <div className="overlay">
      <div className="panel" role="dialog" aria-modal="true" aria-label="发现新版本">
        <h2 className="panel-title">发现新版本</h2>
        <p className="panel-text">可更新到 v{update.version}，更新完成将自动重启应用。</p>
        {sharing && <div className="box box-warning">当前正在共享算力，更新重启会中断进行中的任务。</div>}
        {progress && <UpdateProgressView progress={progress} />}
        {error !== null && <UpdateFailure text={error} />}
        <div className="panel-actions">
          <button type="button" className="btn btn-secondary" disabled={running} onClick={closeModal}>
            稍后再说
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={running}
            onClick={() => void run((onProgress) => installUpdate(update, onProgress))}
          >
            {running ? '更新中…' : error !== null ? '重试' : '立即更新'}
          </button>
        </div>
      </div>
    </div>
  )
}
