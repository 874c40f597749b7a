// The GPU record and machine figures as the card reads them.
export interface GpuInfo {
  model: string
  vendor: string
  vramMb: number
  backend: string
  cudaVersion?: string | null
  driverVersion?: string | null
}

export interface MachineMetrics {
  gpuInfo: GpuInfo
  vramUsedMb?: number
  gpuUtil?: number
  gpuTempC?: number
  cpuUtil: number
  memUsedMb: number
  memTotalMb: number
}

export function backendLabel(gpu: Pick<GpuInfo, 'backend' | 'cudaVersion'>): string {
  switch (gpu.backend) {
    case 'CudaV12':
      return gpu.cudaVersion ? `NVIDIA CUDA ${gpu.cudaVersion}` : 'NVIDIA CUDA'
    case 'Metal':
      return 'Apple Metal'
    case 'Vulkan':
      return 'Vulkan'
    case 'Cpu':
      return 'CPU（无 GPU）'
    default:
      return gpu.backend
  }
}

// MiB as "x.y G".
export function sizeG(mb: number): string {
  return `${(mb / 1024).toFixed(1)} G`
}

export function percentWithin(part: number, whole: number): number {
  if (!(whole > 0)) return 0
  return Math.min(100, Math.max(0, (part / whole) * 100))
}

export const segmentColours = ['var(--accent)', '#7c6cff', '#00b8d9', '#ff9f43', '#4ade80']

export interface ModelSegment {
  name: string
  widthPercent: number
  colour: string
  title: string
}

// One segment per loaded model whose catalog row names its VRAM need; the
// widths are shares of `totalMb`.
export function modelSegments(
  loaded: readonly { model: string }[],
  catalog: readonly { name: string; minVramMb?: number | null }[],
  totalMb: number,
): { segments: ModelSegment[]; shareMb: number } {
  const segments: ModelSegment[] = []
  let shareMb = 0
  for (const engine of loaded) {
    const row = catalog.find((r) => r.name === engine.model)
    if (!row || row.minVramMb == null) continue
    shareMb += row.minVramMb
    segments.push({
      name: engine.model,
      widthPercent: percentWithin(row.minVramMb, totalMb),
      colour: segmentColours[segments.length % segmentColours.length],
      title: `${engine.model} 约 ${sizeG(row.minVramMb)}`,
    })
  }
  return { segments, shareMb }
}

// The second line of the hint for an NVIDIA card that runs on Vulkan.
export function vulkanFallbackHint(gpu: GpuInfo): string {
  const driver = gpu.driverVersion ? `（驱动 ${gpu.driverVersion}）` : ''
  return (
    `当前 CUDA ${gpu.cudaVersion || '未知'}${driver}` +
    '， Vulkan 模式可正常推理但性能低于 CUDA。 升级 NVIDIA 驱动至 527.41+ 后可启用 CUDA 12 模式。'
  )
}
