// The native events that keep the node store current. Subscribed once when
// the page starts; the subscriptions live as long as the page.
import { invoke, listen } from '../bridge'
import { clearedNodeNotices, useNodeStore, type ModelProbeAck, type WsStatus } from './node'

interface Notice {
  message: string
  code?: string | null
  detail?: string | null
}

const set = useNodeStore.setState

export function registerNodeListeners(): void {
  listen<{ status: WsStatus }>('ws-status-changed', ({ status }) => set({ ws_status: status }))
  listen<{ node_id: number | null }>('node-id-changed', ({ node_id }) => set({ node_id, ...clearedNodeNotices }))
  listen<Notice>('register-rejected', ({ message, code, detail }) =>
    set({ register_error: message, register_code: code ?? null, register_detail: detail ?? null }),
  )
  listen<Notice>('node-evicted', ({ message, code, detail }) =>
    set({ evicted_error: message, evicted_code: code ?? null, evicted_detail: detail ?? null }),
  )
  listen<{ attempt: number }>('recovery-progress', ({ attempt }) =>
    set({ recovery_attempt: attempt, recovery_failed_message: null }),
  )
  listen<{ message: string }>('recovery-failed', ({ message }) =>
    set({ recovery_attempt: null, recovery_failed_message: message }),
  )
  listen<{ model: string; ok: boolean; firstTokenMs: number | null; tokPerSec: number | null }>(
    'self-probe-finished',
    ({ model, ok, firstTokenMs, tokPerSec }) =>
      set((s) => ({ selfProbes: { ...s.selfProbes, [model]: { ok, firstTokenMs, tokPerSec } } })),
  )

  invoke<string>('get_concurrency_mode').then(
    (mode) => set({ concurrencyMode: mode === 'full' ? 'full' : 'idle' }),
    () => {},
  )

  listen<{ mode: string }>('concurrency-mode-changed', ({ mode }) =>
    set({ concurrencyMode: mode === 'full' ? 'full' : 'idle' }),
  )
  listen<{ paused: boolean }>('external-load-changed', ({ paused }) => set({ external_load_paused: paused }))
  listen<{ model: string; status: string; message?: string | null }>(
    'model-status-changed',
    ({ model, status, message }) => {
      if (status === 'error' && message) set({ error: model ? `[${model}] ${message}` : message })
      const node = useNodeStore.getState()
      void node.refreshStatus().catch(() => {})
      void node.refreshModels()
    },
  )
  listen<{ stage: string }>('download-progress', ({ stage }) => {
    if (stage !== 'done') return
    const node = useNodeStore.getState()
    void node.refreshEngineStatuses()
    void node.refreshModels()
  })
  listen<ModelProbeAck>('model-probe-ack', (ack) =>
    set((s) => ({ modelProbeStates: { ...s.modelProbeStates, [ack.model]: ack } })),
  )
}
