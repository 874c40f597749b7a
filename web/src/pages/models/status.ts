// The badge, the buttons and the download panel of one catalog row, by its
// download state.
import { formatMegabytes, gigabytes } from '../../models/format'
import type { CatalogRow } from '../../stores/node'
import type { DownloadProgress } from '../../stores/modelsPage'

export type Tone = 'success' | 'info' | 'warning' | 'danger' | 'muted'

export function statusBadge(row: CatalogRow, state: DownloadProgress | undefined, starting: boolean): { text: string; tone: Tone } {
  const own = row.needsDownload ?? false
  if (row.loaded) return { text: '已加载', tone: 'success' }
  if (state?.stage === 'downloading' || state?.stage === 'resuming') return { text: own ? '下载中' : '安装引擎中', tone: 'info' }
  if (state?.stage === 'paused') return { text: '已暂停', tone: 'warning' }
  if (state?.stage === 'error') return { text: '下载失败', tone: 'danger' }
  if (row.localExists) return { text: own ? '已下载' : '已就绪', tone: 'info' }
  if (starting) return { text: '准备中', tone: 'muted' }
  return { text: own ? '未下载' : '引擎未安装', tone: 'muted' }
}

const PANEL_TITLES: Record<string, string> = {
  error: '下载失败',
  paused: '下载已暂停',
  resuming: '继续下载中',
  cancelled: '下载已取消',
  done: '下载完成',
}

export interface PanelView {
  title: string
  figure: string
  value: number
  barClass: string
  line: string
}

export function downloadPanel(row: CatalogRow, state: DownloadProgress): PanelView {
  const barClass = { error: 'bar-error', paused: 'bar-paused', done: 'bar-done' }[state.stage as string] ?? ''
  let line: string
  if (state.stage === 'error') line = state.message || '网络波动或文件写入失败'
  else if (state.stage === 'cancelled') line = '任务已取消，临时分片已清理'
  else if (row.needsDownload) {
    const total = state.totalBytes || (row.sizeMb ?? 0) * 1048576
    line = `${formatMegabytes(state.downloadedBytes)} / ${formatMegabytes(total)}`
  } else line = '引擎包下载中，完成后即可加载'
  return {
    title: PANEL_TITLES[state.stage] ?? '下载中',
    figure: state.percent === null || state.percent === undefined ? '计算中' : `${state.percent}%`,
    value: state.percent ?? 35,
    barClass,
    line,
  }
}

// The description's tooltip: with the download size for a row with files of its own.
export function descriptionTooltip(row: CatalogRow): string {
  const description = row.description ?? ''
  return row.needsDownload ? `${description}（${gigabytes(row.sizeMb ?? 0)} G）` : description
}
