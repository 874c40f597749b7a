// Whether one more model still fits the machine's memory once loaded.
import type { CatalogRow, MachineMetrics } from '../stores/node'
import { formatMib } from './format'

export type ForecastLevel = 'ok' | 'warn' | 'over'

export interface Forecast {
  afterMb: number
  totalMb: number
  level: ForecastLevel
}

// Share of the memory from which a load is expected to slow the machine.
const WARN_SHARE = 0.85

export function forecastVram(footprintMb: number, metrics: MachineMetrics, usedMb: number): Forecast {
  const totalMb = (metrics.gpuInfo?.backend === 'Cpu' ? metrics.memTotalMb : metrics.gpuInfo?.vramMb) ?? 0
  const afterMb = usedMb + footprintMb
  const level: ForecastLevel = afterMb >= totalMb ? 'over' : afterMb >= WARN_SHARE * totalMb ? 'warn' : 'ok'
  return { afterMb, totalMb, level }
}

// The memory the loaded models take: minVramMb summed over those that have one.
export function usedVramMb(rows: CatalogRow[], isLoaded: (row: CatalogRow) => boolean): number {
  return rows.reduce((sum, row) => (isLoaded(row) && typeof row.minVramMb === 'number' ? sum + row.minVramMb : sum), 0)
}

// The forecast line of a model that is not loaded, or null when nothing is to be said.
export function forecastLine(
  row: CatalogRow,
  metrics: MachineMetrics | null,
  usedMb: number,
): { text: string; level: ForecastLevel } | null {
  if (!metrics || typeof row.minVramMb !== 'number') return null
  const { afterMb, totalMb, level } = forecastVram(row.minVramMb, metrics, usedMb)
  if (level === 'ok') return null
  const head = level === 'over' ? '⚠ 显存不足' : '⚠'
  const tail = level === 'warn' ? '，机器可能变卡' : ''
  return { text: `${head}：加载后预计 ${formatMib(afterMb)} / ${formatMib(totalMb)}${tail}`, level }
}
