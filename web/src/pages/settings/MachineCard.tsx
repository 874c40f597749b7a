import { useEffect } from 'react'
import { useShallow } from 'zustand/react/shallow'
import { Meter, type MeterSegment } from '../../components/Meter'
import { useNodeStore } from '../../stores/node'
import {
  backendLabel,
  modelSegments,
  percentWithin,
  sizeG,
  vulkanFallbackHint,
  type GpuInfo,
  type MachineMetrics,
} from './machine'

const METRICS_PERIOD_MS = 5000
const GREY = 'rgba(255, 255, 255, 0.22)'

function Header({ gpu, metrics }: { gpu: GpuInfo | null; metrics: MachineMetrics | null }) {
  const memory = gpu && gpu.vramMb > 0 ? ` · ${Math.round(gpu.vramMb / 1024)} GB` : ' · 共享内存'
  return (
    <div className="machine-head">
      {gpu ? (
        <div className="machine-gpu">
          <span className="machine-ok">●</span> {gpu.model}
          <span className="mono text-secondary">
            {' · '}
            {backendLabel(gpu)}
            {memory}
          </span>
        </div>
      ) : (
        <div className="text-muted">检测中…</div>
      )}
      {metrics?.gpuTempC != null && (
        <div className="mono text-secondary">
          {metrics.gpuTempC}°C{metrics.gpuUtil != null && ` · GPU ${metrics.gpuUtil}%`}
        </div>
      )}
    </div>
  )
}

function Block({ title, figure, segments, note }: { title: string; figure: string; segments: MeterSegment[]; note?: string }) {
  return (
    <div className="machine-block">
      <div className="machine-block-line">
        <span>{title}</span>
        <span className="mono text-secondary">{figure}</span>
      </div>
      <Meter segments={segments} label={`${title} ${figure}`} />
      {note && <div className="machine-note">{note}</div>}
    </div>
  )
}

function GpuMemory({ metrics }: { metrics: MachineMetrics }) {
  const { loaded, catalog } = useNodeStore(useShallow((s) => ({ loaded: s.loaded_engines, catalog: s.models })))
  const gpu = metrics.gpuInfo
  const { segments, shareMb } = modelSegments(loaded, catalog, gpu.vramMb)
  if (gpu.backend === 'CudaV12') {
    if (metrics.vramUsedMb == null) return null
    const rest = metrics.vramUsedMb - shareMb
    const grey = { widthPercent: percentWithin(rest, gpu.vramMb), colour: GREY, title: `其他占用 ${sizeG(Math.max(0, rest))}（引擎开销等）` }
    return <Block title="GPU 显存" figure={`${metrics.vramUsedMb} / ${gpu.vramMb}`} segments={[...segments, grey]} />
  }
  if (gpu.backend === 'Metal') {
    const rest = metrics.memUsedMb - shareMb
    const grey = { widthPercent: percentWithin(rest, metrics.memTotalMb), colour: GREY, title: `系统与其他应用约 ${sizeG(Math.max(0, rest))}` }
    return (
      <Block
        title="统一内存（CPU/GPU 共享）"
        figure={`${metrics.memUsedMb} / ${metrics.memTotalMb}`}
        segments={[...segments, grey]}
        note="统一内存口径：已用含系统与其他应用"
      />
    )
  }
  if (gpu.backend === 'Vulkan') {
    return (
      <Block title="显存（估算）" figure={`模型约占 ${shareMb} / ${gpu.vramMb}`} segments={segments} note="此显卡无实测数据源，占用为模型估算" />
    )
  }
  return null
}

function HostBlocks({ metrics }: { metrics: MachineMetrics }) {
  const cpu = (
    <Block
      title="CPU"
      figure={`${metrics.cpuUtil}%`}
      segments={[{ widthPercent: metrics.cpuUtil, colour: '#ff9f43', title: `CPU ${metrics.cpuUtil}%` }]}
    />
  )
  if (metrics.gpuInfo.backend === 'Metal') return cpu
  return (
    <div className="machine-pair">
      <Block
        title="内存"
        figure={`${metrics.memUsedMb} / ${metrics.memTotalMb}`}
        segments={[
          { widthPercent: percentWithin(metrics.memUsedMb, metrics.memTotalMb), colour: 'var(--cyan)', title: `内存已用 ${sizeG(metrics.memUsedMb)}` },
        ]}
      />
      {cpu}
    </div>
  )
}

export function MachineCard({ gpu }: { gpu: GpuInfo | null }) {
  const metrics = useNodeStore((s) => s.machineMetrics) as MachineMetrics | null
  const refresh = useNodeStore((s) => s.refreshMachineMetrics)

  useEffect(() => {
    void refresh()
    const timer = setInterval(() => void refresh(), METRICS_PERIOD_MS)
    return () => clearInterval(timer)
  }, [refresh])

  return (
    <div className="card machine-card">
      <Header gpu={gpu} metrics={metrics} />
      {gpu && gpu.vendor === 'NVIDIA' && gpu.backend === 'Vulkan' && (
        <div className="box box-warning">
          <div>⚠ 驱动版本较旧，已自动切换为 Vulkan 模式</div>
          <div>{vulkanFallbackHint(gpu)}</div>
        </div>
      )}
      {metrics?.gpuInfo ? (
        <>
          <GpuMemory metrics={metrics} />
          <HostBlocks metrics={metrics} />
        </>
      ) : (
        <div className="text-muted">资源采样中…</div>
      )}
    </div>
  )
}
