import { useShallow } from 'zustand/react/shallow'
import { useHomeStore } from '../../stores/home'
import { useNodeStore } from '../../stores/node'
import { CONNECTION_WORDS, EVICTION_HINTS, REGISTER_HINTS, statusSummary } from './startup'

function RejectionBox() {
  const { message, code, detail, retrying, connected } = useNodeStore(
    useShallow((s) => ({
      message: s.register_error,
      code: s.register_code,
      detail: s.register_detail,
      retrying: s.registerRetrying,
      connected: s.ws_status === 'connected',
    })),
  )
  const retryRegister = useNodeStore((s) => s.retryRegister)
  const { progress, updateError, runUpdate } = useHomeStore(
    useShallow((s) => ({ progress: s.updateProgress, updateError: s.updateError, runUpdate: s.runUpdate })),
  )
  if (message === null) return null
  const hint = code ? REGISTER_HINTS[code] : undefined
  return (
    <div className="box box-danger notice-box" role="alert">
      <div className="notice-text">
        <div>{message}</div>
        {detail && <div className="mono notice-detail">{detail}</div>}
        {hint && <div>{hint}</div>}
        {updateError && <div>{updateError}</div>}
      </div>
      <div className="notice-actions">
        <button type="button" className="btn btn-secondary btn-small" disabled={progress !== null} onClick={() => void runUpdate()}>
          {progress ?? '检查更新'}
        </button>
        <button
          type="button"
          className="btn btn-secondary btn-small"
          disabled={retrying || !connected}
          onClick={() => void retryRegister()}
        >
          重试
        </button>
      </div>
    </div>
  )
}

function EvictionBox() {
  const { message, code, detail, attempt, failed } = useNodeStore(
    useShallow((s) => ({
      message: s.evicted_error,
      code: s.evicted_code,
      detail: s.evicted_detail,
      attempt: s.recovery_attempt,
      failed: s.recovery_failed_message,
    })),
  )
  if (message === null) return null
  const hint = code ? EVICTION_HINTS[code] : undefined
  return (
    <div className="box box-danger notice-text" role="alert">
      <div>节点已被平台摘除：{message}</div>
      {detail && <div className="mono notice-detail">{detail}</div>}
      {attempt !== null && (
        <div className="note-info">自动恢复中·第 {attempt} 轮（引擎自检 + 重新注册，成功后自动恢复共享）</div>
      )}
      {failed && <div>{failed}</div>}
      {hint && <div>{hint}</div>}
    </div>
  )
}

export function StatusCard() {
  const s = useNodeStore(
    useShallow((n) => ({
      ws_status: n.ws_status,
      node_id: n.node_id,
      loadedCount: n.loaded_engines.length,
      active_tasks: n.active_tasks,
      external_load_paused: n.external_load_paused,
      pendingCount: Object.keys(n.pendingModels).length,
      rejected: n.register_error !== null,
      stopping: n.stoppingNode,
    })),
  )
  const stopNode = useNodeStore((n) => n.stopNode)
  const { word, tone } = CONNECTION_WORDS[s.ws_status]
  const lineTone = s.rejected ? 'danger' : tone
  const connected = s.ws_status === 'connected'
  const classes = ['card', 'status-card', `tone-${lineTone}`, connected ? 'live' : ''].filter(Boolean).join(' ')
  return (
    <div className={classes} data-testid="status-card">
      <div className="status-head">
        <span className={connected && !s.rejected ? 'status-dot breathing' : 'status-dot'} aria-hidden="true" />
        <div className="status-words">
          {s.node_id !== null && <span className="node-tag mono">NODE #{s.node_id}</span>}
          <div className="status-line">
            <span className="status-word">{word}</span>
            <span className="mono status-summary">{statusSummary(s)}</span>
          </div>
        </div>
        {s.loadedCount > 0 && (
          <button type="button" className="btn btn-stop" disabled={s.stopping} onClick={() => void stopNode()}>
            {s.stopping ? '停止中...' : '停止共享'}
          </button>
        )}
      </div>
      <RejectionBox />
      <EvictionBox />
    </div>
  )
}
