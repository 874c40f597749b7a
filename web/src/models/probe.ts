// What the probe line of one model says: the local self-probe first, then
// the platform's quality check.
import type { ModelProbeAck, SelfProbe } from '../stores/node'

export const PROBE_HINTS: Record<string, string> = {
  PROBE_TIMEOUT: '模型质检超时，可卸载后重试',
  PROBE_SLOW: '推理速度未达标：关闭占卡程序后卸载重试（挖矿/游戏/渲染会抢占显卡）',
  PROBE_EMPTY: '模型推理无有效输出，建议卸载后重新加载',
  PROBE_FAILED: '模型推理执行报错，建议卸载后重新加载',
  CTX_TOO_SMALL: '引擎上下文窗口不足：升级 llama 引擎包后重试',
  ADMISSION_CONFIG_ERROR: '平台侧准入配置异常，稍后自动恢复，无需操作',
}

export type ProbeLine =
  | { kind: 'self-failed'; text: string }
  | { kind: 'checking'; text: string }
  | { kind: 'platform-failed'; text: string; tooltip: string }
  | null

export function probeLine(selfProbe: SelfProbe | undefined, ack: ModelProbeAck | undefined, loaded: boolean): ProbeLine {
  if (selfProbe && !selfProbe.ok) return { kind: 'self-failed', text: '⚠ 本地自检未通过：建议卸载后重新加载' }
  if (!loaded) return null
  if (!ack) return { kind: 'checking', text: '质检中…' }
  if (ack.passed) return null
  const hint = (ack.code && PROBE_HINTS[ack.code]) || '建议卸载'
  return {
    kind: 'platform-failed',
    text: `⚠ 平台质检未通过：${ack.message ?? ''}。${hint}`,
    tooltip: ack.detail || ack.code || '',
  }
}
