import { useShallow } from 'zustand/react/shallow'
import { Badge, type Tone } from '../../components/Badge'
import { confirmWarning } from '../../services/dialogs'
import { isUpdatable, useSettingsStore, type EngineStatus, type InstallProgress } from '../../stores/settings'
import { engineDescriptions, stageText } from './engineTexts'

function badgeOf(row: EngineStatus, installing: boolean, record: InstallProgress | undefined): [string, Tone] {
  if (installing) return ['安装中', 'info']
  if (record?.stage === 'error') return ['安装失败', 'danger']
  if (row.installed && row.buildNo == null) return ['已就位', 'info']
  if (isUpdatable(row)) return [`可更新到 ${row.latestVersion}`, 'warning']
  if (row.installed) return ['已安装', 'success']
  return ['未安装', 'muted']
}

function ProgressPanel({ record }: { record: InstallProgress | undefined }) {
  if (!record) {
    return <div className="install-panel text-secondary">将自动下载对应平台的引擎包</div>
  }
  const showBar = record.percent >= 0
  return (
    <div className="install-panel" role="status" aria-label={`${record.engineType} 安装进度`}>
      <div className="install-line">
        <span>{stageText(record.stage)}</span>
        {showBar && <span className="mono">{record.percent}%</span>}
      </div>
      {showBar ? (
        <div className="meter">
          <div
            className={record.stage === 'done' ? 'meter-fill meter-done' : 'meter-fill meter-accent'}
            style={{ width: `${Math.min(100, record.percent)}%` }}
          />
        </div>
      ) : (
        <div className="install-error">{record.message}</div>
      )}
    </div>
  )
}

function RowButtons({ row, record }: { row: EngineStatus; record: InstallProgress | undefined }) {
  const deleting = useSettingsStore((s) => !!s.deleting[row.engineType])
  const { install, updateEngine, deleteEngine } = useSettingsStore(
    useShallow((s) => ({ install: s.install, updateEngine: s.updateEngine, deleteEngine: s.deleteEngine })),
  )
  const askDelete = async () => {
    const ok = await confirmWarning('确认删除', `确认删除 ${row.displayName} 引擎？删除后需重新安装才能继续共享`)
    if (ok) await deleteEngine(row.engineType)
  }
  return (
    <div className="engine-buttons">
      {!row.installed && (
        <button type="button" className="btn btn-primary btn-small" onClick={() => void install(row.engineType)}>
          安装
        </button>
      )}
      {isUpdatable(row) && (
        <button type="button" className="btn btn-primary btn-small" onClick={() => void updateEngine(row.engineType)}>
          更新
        </button>
      )}
      {record?.stage === 'error' && (
        <button type="button" className="btn btn-secondary btn-small" onClick={() => void install(row.engineType)}>
          重试
        </button>
      )}
      {row.installed && (
        <button type="button" className="btn btn-danger btn-small" disabled={deleting} onClick={() => void askDelete()}>
          删除
        </button>
      )}
    </div>
  )
}

function EngineRow({ row }: { row: EngineStatus }) {
  const installing = useSettingsStore((s) => !!s.installing[row.engineType])
  const record = useSettingsStore((s) => s.progress[row.engineType])
  const [badge, tone] = badgeOf(row, installing, record)
  const description = engineDescriptions[row.engineType] ?? ''
  return (
    <div className="engine-row" data-engine={row.engineType}>
      <div className="engine-main">
        <div className="engine-info">
          <div className="engine-title">
            <span className="engine-name">{row.displayName}</span>
            {row.installed && row.version && <span className="mono text-muted">{row.version}</span>}
            <Badge tone={tone}>{badge}</Badge>
          </div>
          <div className="engine-description" title={description}>
            {description}
          </div>
        </div>
        {!installing && <RowButtons row={row} record={record} />}
      </div>
      {(installing || record) && <ProgressPanel record={record} />}
    </div>
  )
}

export function EngineRuntimes() {
  const rows = useSettingsStore((s) => s.rows)
  return (
    <div className="card engine-card">
      {rows.length === 0 && <div className="text-muted engine-empty">正在读取引擎状态…</div>}
      {rows.map((row) => (
        <EngineRow key={row.engineType} row={row} />
      ))}
    </div>
  )
}
