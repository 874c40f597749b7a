// The five start-up steps, from the loaded engines, the self-probe results
// and the connection state.
import type { LoadedEngine, SelfProbe, WsStatus } from '../../stores/node'
import { probeFigures } from '../../models/format'

export type StepState = 'done' | 'active' | 'waiting' | 'error'

export interface Step {
  label: string
  state: StepState
  detail: string
}

export interface StartupInput {
  loaded_engines: LoadedEngine[]
  selfProbes: Record<string, SelfProbe>
  pendingCount: number
  ws_status: WsStatus
  node_id: number | null
  register_error: string | null
}

// Engines whose readiness waits for their own self-probe.
const PROBED_BEFORE_READY = new Set(['crispasr_cpp', 'sd_cpp'])

export function startupSteps(s: StartupInput): Step[] {
  const loaded = s.loaded_engines
  const ready =
    s.pendingCount === 0 &&
    loaded.length > 0 &&
    loaded.every((e) => !PROBED_BEFORE_READY.has(e.engineType) || s.selfProbes[e.model] !== undefined)
  const results = loaded.map((e) => s.selfProbes[e.model])
  const probed = loaded.length > 0 && results.every((r) => r !== undefined)
  const failed = probed && results.some((r) => r && !r.ok)
  const connected = s.ws_status === 'connected'

  let probeStep: Step
  if (!ready) probeStep = { label: '引擎自检：跑一次推理测试', state: 'waiting', detail: '等待模型' }
  else if (!probed) probeStep = { label: '引擎自检：跑一次推理测试', state: 'active', detail: '实测首字延迟与速度…' }
  else if (failed) probeStep = { label: '引擎自检：跑一次推理测试', state: 'error', detail: '自检未通过，未入池（卸载后重新加载）' }
  else {
    const only = results.length === 1 ? results[0] : undefined
    const detail = only ? probeFigures(only.tokPerSec, only.firstTokenMs) : `${results.length} 个模型完成`
    probeStep = { label: '引擎自检：跑一次推理测试', state: 'done', detail }
  }

  const register: Step = !probed
    ? { label: '向平台注册节点', state: 'waiting', detail: '等待自检' }
    : connected
      ? { label: '向平台注册节点', state: 'done', detail: '已发送' }
      : { label: '向平台注册节点', state: 'active', detail: '连接平台中…' }

  const check: Step = s.register_error
    ? { label: '平台质量检测：服务端实测', state: 'error', detail: '未通过' }
    : s.node_id !== null
      ? { label: '平台质量检测：服务端实测', state: 'done', detail: '已通过' }
      : connected
        ? { label: '平台质量检测：服务端实测', state: 'active', detail: '等待检测结果…' }
        : { label: '平台质量检测：服务端实测', state: 'waiting', detail: '等待注册' }

  return [
    ready
      ? { label: '引擎与模型就位', state: 'done', detail: '已就绪' }
      : { label: '引擎与模型就位', state: 'active', detail: '引擎与模型就位中…' },
    probeStep,
    register,
    check,
    s.node_id !== null
      ? { label: '上线接单', state: 'done', detail: '开始承接推理任务' }
      : { label: '上线接单', state: 'waiting', detail: '等待检测通过' },
  ]
}

// Shown while the node is on its way: not yet admitted, and something loaded,
// pending or refused.
export function startupShown(s: StartupInput): boolean {
  return s.node_id === null && (s.loaded_engines.length > 0 || s.pendingCount > 0 || s.register_error !== null)
}

export const REGISTER_HINTS: Record<string, string> = {
  CLIENT_VERSION_OUTDATED: '请升级客户端到最新版本',
  ENGINE_VERSION_OUTDATED: '推理引擎版本过旧：重启客户端完成引擎自动升级后重试',
  CTX_TOO_SMALL: '引擎上下文窗口不足：升级 llama 引擎包后重试',
  PROBE_TIMEOUT: '节点响应超时：检查显卡是否被占用 / 温度过高',
  PROBE_SLOW: '推理速度未达标：关闭占卡程序后重试（挖矿/游戏/渲染会抢占显卡）',
  PROBE_EMPTY: '节点推理无有效输出：重启客户端后重试',
  PROBE_FAILED: '节点推理执行报错：重启客户端后重试',
  ADMISSION_CONFIG_ERROR: '平台侧准入配置异常，稍后自动恢复，无需操作',
}

export const EVICTION_HINTS: Record<string, string> = {
  INFERENCE_FAIL_THRESHOLD: '节点推理连续失败：重启客户端恢复共享',
  DECODE_SLOW: '推理速度持续偏低：关闭占卡程序后重启客户端（挖矿/游戏/渲染会抢占显卡）',
  ADMIN_FORCE_OFFLINE: '已被管理员强制下线：正在自动重启引擎并检测，通过后自动回池接单',
}

export interface SummaryInput {
  ws_status: WsStatus
  loadedCount: number
  active_tasks: number
  external_load_paused: boolean
  pendingCount: number
}

// The status card's monospace summary.
export function statusSummary(s: SummaryInput): string {
  const sharing = s.ws_status === 'connected' || s.ws_status === 'connecting'
  if (!sharing) return s.pendingCount > 0 ? '引擎启动中...' : '未共享'
  const parts: string[] = []
  if (s.loadedCount > 0) parts.push(`${s.loadedCount} 个模型`)
  if (s.active_tasks > 0) parts.push(`${s.active_tasks} 路推理中`)
  if (s.external_load_paused) parts.push('已暂停接单（GPU 被其他程序占用）')
  return parts.join(' · ')
}

export const CONNECTION_WORDS: Record<WsStatus, { word: string; tone: string }> = {
  connected: { word: '在线', tone: 'success' },
  connecting: { word: '连接中', tone: 'warning' },
  disconnected: { word: '离线', tone: 'off' },
}
