import type { UpdateProgress } from '../services/updater'

export function percentOf({ downloaded, total }: UpdateProgress): number {
  return total > 0 ? Math.round((downloaded / total) * 100) : 0
}

export function UpdateProgressView({ progress }: { progress: UpdateProgress }) {
  if (progress.phase === 'done') return <div className="update-status update-done">更新完成，即将重启…</div>
  if (progress.phase === 'installing') return <div className="update-status">安装中…</div>
  const percent = percentOf(progress)
  return (
    <div className="update-status">
      <div className="update-status-line">
        <span>下载中…</span>
        <span className="mono">{percent}%</span>
      </div>
      <progress className="progress-bar" value={percent} max={100} />
    </div>
  )
}

export function UpdateFailure({ text }: { text: string }) {
  return <div className="box box-danger">更新失败：{text}</div>
}
