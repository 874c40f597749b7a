import { useShallow } from 'zustand/react/shallow'
import { gigabytes, priceText } from '../../models/format'
import { FitLine, ForecastLine, ProbeStatusLine, fitClass } from '../../models/ModelNotes'
import { useModelsPageStore, type DownloadProgress } from '../../stores/modelsPage'
import { useNodeStore, type CatalogRow } from '../../stores/node'
import { descriptionTooltip, downloadPanel, statusBadge } from './status'

function PriceLine({ row }: { row: CatalogRow }) {
  const price = row.prices?.[0]
  const vram = typeof row.minVramMb === 'number' ? row.minVramMb : null
  if (!price && vram === null) return null
  return (
    <div className="model-meta">
      {price && <>收益单价：{priceText(price)}</>}
      {price && vram !== null && ' · '}
      {vram !== null && (
        <>
          需 <b>{gigabytes(vram)}G</b> 显存
        </>
      )}
    </div>
  )
}

function DownloadPanel({ row, state }: { row: CatalogRow; state: DownloadProgress }) {
  const view = downloadPanel(row, state)
  return (
    <div className="download-panel" data-testid="download-panel">
      <div className="download-line">
        <span>{view.title}</span>
        <span className="mono">{view.figure}</span>
      </div>
      <progress className={`progress-bar ${view.barClass}`} value={view.value} max={100} aria-label={view.title} />
      <div className="mono download-sizes">{view.line}</div>
    </div>
  )
}

function Buttons({ row, state, starting }: { row: CatalogRow; state: DownloadProgress | undefined; starting: boolean }) {
  const page = useModelsPageStore(
    useShallow((s) => ({
      op: s.op,
      download: s.download,
      resume: s.resume,
      pause: s.pause,
      cancel: s.cancel,
      remove: s.remove,
      load: s.load,
      unload: s.unload,
    })),
  )
  const pending = useNodeStore((s) => s.pendingModels[row.name])
  const ownOp = page.op?.model === row.name ? page.op.op : null
  const opBusy = ownOp !== null
  const stage = state?.stage

  if (stage === 'downloading' || stage === 'resuming') {
    return (
      <>
        <button type="button" className="btn btn-secondary btn-small" disabled={opBusy} onClick={() => void page.pause(row)}>
          {ownOp === 'pause' ? '处理中...' : '暂停'}
        </button>
        <button type="button" className="btn btn-danger btn-small" disabled={opBusy} onClick={() => void page.cancel(row)}>
          取消
        </button>
      </>
    )
  }
  if (stage === 'paused' || stage === 'error') {
    return (
      <>
        <button type="button" className="btn btn-primary btn-small" onClick={() => void page.resume(row)}>
          {stage === 'paused' ? '继续' : '重试'}
        </button>
        <button type="button" className="btn btn-danger btn-small" disabled={opBusy} onClick={() => void page.cancel(row)}>
          {ownOp === 'cancel' ? '处理中...' : '清理'}
        </button>
      </>
    )
  }
  if (row.loaded) {
    return (
      <button type="button" className="btn btn-secondary btn-small" disabled={!!pending} onClick={() => void page.unload(row)}>
        {pending ? '卸载中...' : '卸载'}
      </button>
    )
  }
  if (!row.localExists) {
    return (
      <button type="button" className="btn btn-primary btn-small" disabled={starting} onClick={() => void page.download(row)}>
        {starting ? '准备中...' : row.needsDownload ? '下载' : '安装引擎'}
      </button>
    )
  }
  return (
    <>
      <button type="button" className="btn btn-primary btn-small" disabled={!!pending} onClick={() => void page.load(row)}>
        {pending ? '加载中...' : '加载'}
      </button>
      {row.needsDownload && (
        <button type="button" className="btn btn-danger btn-small" disabled={opBusy} onClick={() => void page.remove(row)}>
          {ownOp === 'delete' ? '处理中...' : '删除'}
        </button>
      )}
    </>
  )
}

export function CatalogCard({ row, usedMb }: { row: CatalogRow; usedMb: number }) {
  const state = useModelsPageStore((s) => s.downloads[row.name])
  const starting = useModelsPageStore((s) => s.starting[row.name] === true)
  const metrics = useNodeStore((s) => s.machineMetrics)
  const badge = statusBadge(row, state, starting)
  return (
    <div className={`model-card ${fitClass(row)}`} data-model={row.name}>
      <div className="model-top">
        <div className="model-names">
          <div className="model-name">
            {row.name}
            {!row.fit && <span className="badge">未检测</span>}
          </div>
          <div className="model-description" title={descriptionTooltip(row)}>
            {row.description}
          </div>
        </div>
        <div className="model-actions">
          <span className={`badge badge-${badge.tone}`} data-testid="model-badge">
            {badge.text}
          </span>
          <Buttons row={row} state={state} starting={starting} />
        </div>
      </div>
      <PriceLine row={row} />
      <ProbeStatusLine modelName={row.name} loaded={row.loaded ?? false} />
      <FitLine row={row} />
      {!row.loaded && <ForecastLine row={row} metrics={metrics} usedMb={usedMb} />}
      {state && <DownloadPanel row={row} state={state} />}
    </div>
  )
}
