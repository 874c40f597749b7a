import { useShallow } from 'zustand/react/shallow'
import { usedVramMb } from '../../models/forecast'
import { gigabytes } from '../../models/format'
import { FitLine, ForecastLine, ProbeStatusLine, fitClass } from '../../models/ModelNotes'
import { RunningAndIdleGroups } from '../../models/ProductGroups'
import { useNodeStore, type CatalogRow, type LoadedEngine } from '../../stores/node'

function UsageBar({ engine }: { engine: LoadedEngine }) {
  const max = Math.max(engine.effectiveConcurrency, 1)
  return (
    <div className="usage">
      <progress className="progress-bar usage-bar" value={Math.min(engine.activeTasks, max)} max={max} />
      <span className="mono usage-text">
        {engine.activeTasks}/{engine.effectiveConcurrency} 路
      </span>
    </div>
  )
}

function HomeModelCard({ row, engine, usedMb }: { row: CatalogRow; engine: LoadedEngine | undefined; usedMb: number }) {
  const pending = useNodeStore((s) => s.pendingModels[row.name])
  const metrics = useNodeStore((s) => s.machineMetrics)
  const running = engine !== undefined

  const toggle = () => {
    const node = useNodeStore.getState()
    if (running) {
      void node.unloadModel(row.name)
      return
    }
    if (!node.ensureEngineReady(row.engineType)) return
    // A failure shows in the node error.
    node.loadModel(row.name, row.files, row.engineType).catch(() => {})
  }

  return (
    <div className={`model-card ${fitClass(row)}`} data-model={row.name}>
      <div className="model-top">
        <div className="model-names">
          <div className="model-name">{row.name}</div>
          <div className="model-description" title={row.description}>
            {row.description}
          </div>
        </div>
        {engine && <UsageBar engine={engine} />}
        <button
          type="button"
          className={running ? 'btn btn-secondary btn-small' : 'btn btn-primary btn-small'}
          disabled={pending !== undefined}
          onClick={toggle}
        >
          {running ? (pending ? '卸载中…' : '卸载') : pending ? '加载中…' : '加载'}
        </button>
      </div>
      {typeof row.minVramMb === 'number' && (
        <div className="model-meta">
          加载需占用 <b>{gigabytes(row.minVramMb)}G</b> 显存
        </div>
      )}
      <ProbeStatusLine modelName={row.name} loaded={running} />
      <FitLine row={row} />
      {!running && <ForecastLine row={row} metrics={metrics} usedMb={usedMb} />}
    </div>
  )
}

export function ModelsCard() {
  const { models, engines } = useNodeStore(useShallow((s) => ({ models: s.models, engines: s.loaded_engines })))
  const engineOf = (name: string) => engines.find((e) => e.model === name)
  const local = models.filter((m) => m.localExists)
  const running = local.filter((m) => engineOf(m.name))
  const idle = local.filter((m) => !engineOf(m.name))
  const usedMb = usedVramMb(models, (m) => engineOf(m.name) !== undefined)
  const card = (row: CatalogRow) => <HomeModelCard key={row.name} row={row} engine={engineOf(row.name)} usedMb={usedMb} />

  return (
    <div className="card card-pad models-card" data-testid="home-models">
      <div className="models-count">
        模型 <b>{local.length}</b> 个 · 可同时加载多个，内存/显存足够即可
      </div>
      {local.length === 0 ? (
        <div className="empty-note">未找到已下载的模型 — 请前往「模型」页面下载模型</div>
      ) : (
        <div className="model-list">
          <RunningAndIdleGroups running={running} idle={idle} idleTitle="待加载" card={card} />
        </div>
      )}
    </div>
  )
}
