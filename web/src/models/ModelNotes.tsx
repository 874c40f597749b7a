// The lines under a model card: probe state, fit verdict and memory forecast.
import type { CatalogRow, MachineMetrics } from '../stores/node'
import { useNodeStore } from '../stores/node'
import { forecastLine } from './forecast'
import { probeLine } from './probe'

export function ProbeStatusLine({ modelName, loaded }: { modelName: string; loaded: boolean }) {
  const selfProbe = useNodeStore((s) => s.selfProbes[modelName])
  const ack = useNodeStore((s) => s.modelProbeStates[modelName])
  const line = probeLine(selfProbe, ack, loaded)
  if (!line) return null
  if (line.kind === 'checking') return <span className="badge badge-info model-note">{line.text}</span>
  return (
    <div className="model-note note-danger" title={line.kind === 'platform-failed' ? line.tooltip : undefined}>
      {line.text}
    </div>
  )
}

// The card's left border by the platform's verdict for this machine.
export function fitClass(row: CatalogRow): string {
  if (row.fit?.verdict === 'ok') return 'fit-ok'
  if (row.fit?.verdict === 'unloadable') return 'fit-unloadable'
  return ''
}

export function FitLine({ row }: { row: CatalogRow }) {
  if (row.fit?.verdict !== 'unloadable' || !row.fit.reasonUser) return null
  return (
    <div className="model-note note-danger" title={row.fit.reasonTech}>
      ⚠ {row.fit.reasonUser}
    </div>
  )
}

export function ForecastLine({ row, metrics, usedMb }: { row: CatalogRow; metrics: MachineMetrics | null; usedMb: number }) {
  const line = forecastLine(row, metrics, usedMb)
  if (!line) return null
  return <div className={line.level === 'over' ? 'model-note note-danger' : 'model-note note-warning'}>{line.text}</div>
}
