import { useShallow } from 'zustand/react/shallow'
import { useSettingsStore } from '../../stores/settings'

export function ClientInfo() {
  const version = useSettingsStore((s) => s.appVersion)
  const update = useSettingsStore((s) => s.update)
  const { checkUpdate, installClientUpdate } = useSettingsStore(
    useShallow((s) => ({ checkUpdate: s.checkUpdate, installClientUpdate: s.installClientUpdate })),
  )
  return (
    <div className="card client-card">
      <div className="client-line">
        <span className="mono">{version !== null ? `v${version}` : ''}</span>
        <button type="button" className="btn btn-secondary" disabled={update.checking} onClick={() => void checkUpdate()}>
          {update.checking ? '检查中…' : '检查更新'}
        </button>
      </div>
      {update.upToDate && <div className="text-success">✓ 已是最新版本（v{version}）</div>}
      {update.found && (
        <div className="box box-info update-box">
          <div className="client-line">
            <span>
              发现新版本 <span className="mono">v{update.found.version}</span>
            </span>
            <button
              type="button"
              className="btn btn-primary"
              disabled={update.installing}
              onClick={() => void installClientUpdate()}
            >
              {update.installing ? `${update.percent}%` : '立即更新'}
            </button>
          </div>
          {update.found.body && <div className="update-notes">{update.found.body}</div>}
        </div>
      )}
      {update.error !== null && <div className="text-danger">更新失败：{update.error}</div>}
    </div>
  )
}
