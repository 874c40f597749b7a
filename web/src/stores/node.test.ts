import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, callsOf, deferred, fails, resetBridge, settle } from '../testing/fakeBridge'
import { MODE_SUCCESS_NOTE_MS, useNodeStore, type CatalogRow } from './node'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))

const node = () => useNodeStore.getState()
const row = (name: string, engineType: string): CatalogRow => ({ name, engineType, files: [] })
const engine = (engineType: string, installed: boolean) => ({ engineType, displayName: `${engineType} 引擎`, installed })

const status = {
  ws_status: 'connected',
  node_id: 7,
  active_tasks: 2,
  effective_concurrency: 4,
  external_load_paused: false,
  llama_status: 'ready',
  loaded_model: 'm1',
  loaded_engines: [{ model: 'm1', engineType: 'llama_cpp', activeTasks: 2, effectiveConcurrency: 4, port: 8090, launchConcurrency: 4 }],
}

beforeEach(() => {
  resetBridge()
  useNodeStore.setState(useNodeStore.getInitialState(), true)
})
afterEach(() => {
  vi.useRealTimers()
})

describe('engine statuses and the missing-engine list', () => {
  it('lists each missing runtime once, in the order the catalog first names it', async () => {
    answer({
      list_model_catalog: () => [row('a', 'llama_cpp'), row('b', 'llama_cpp'), row('c', 'llama_cpp'), row('d', 'sd_cpp'), row('e', 'audio_cpp')],
      get_engine_statuses: () => [engine('sd_cpp', false), engine('audio_cpp', true), engine('llama_cpp', false)],
    })
    await node().refreshModels()
    await settle()
    expect(node().missingEngines).toEqual([
      { engineType: 'llama_cpp', displayName: 'llama_cpp 引擎' },
      { engineType: 'sd_cpp', displayName: 'sd_cpp 引擎' },
    ])
    expect(node().engineStatuses.audio_cpp).toEqual({ installed: true, displayName: 'audio_cpp 引擎' })
  })

  it('keeps the old catalog and statuses when the refreshes fail', async () => {
    useNodeStore.setState({ models: [row('a', 'sd_cpp')], engineStatuses: { sd_cpp: { installed: false, displayName: 'SD' } } })
    answer({ list_model_catalog: fails('x'), get_engine_statuses: fails('y') })
    await node().refreshModels()
    await settle()
    expect(node().models).toEqual([row('a', 'sd_cpp')])
    expect(node().missingEngines).toEqual([{ engineType: 'sd_cpp', displayName: 'SD' }])
  })

  it('ensureEngineReady flashes the banner only for a known, missing runtime', () => {
    useNodeStore.setState({ engineStatuses: { sd_cpp: { installed: false, displayName: 'SD' }, llama_cpp: { installed: true, displayName: 'L' } } })
    expect([node().ensureEngineReady('llama_cpp'), node().ensureEngineReady('crispasr_cpp')]).toEqual([true, true])
    expect(node().bannerAttentionSeq).toBe(0)
    expect(node().ensureEngineReady('sd_cpp')).toBe(false)
    expect(node().bannerAttentionSeq).toBe(1)
  })
})

describe('loadModel and unloadModel', () => {
  const files = [{ role: 'main', filename: 'm1.gguf' }]

  it('marks the model while loading, then refreshes status and catalog', async () => {
    const load = deferred()
    answer({ load_model: () => load.promise, get_node_status: () => status, get_node_info: fails('x'), list_model_catalog: () => [] })
    const done = node().loadModel('m1', files, 'llama_cpp')
    expect(node().pendingModels).toEqual({ m1: 'loading' })
    load.resolve(null)
    await done
    expect(callsOf('load_model')[0].args).toEqual({ modelName: 'm1', modelFiles: files, engineType: 'llama_cpp' })
    expect(node()).toMatchObject({ pendingModels: {}, ws_status: 'connected', loaded_engines: status.loaded_engines, error: null })
    expect(callsOf('list_model_catalog')).toHaveLength(1)
  })

  it('a failed load keeps the text, is rethrown and clears the mark', async () => {
    answer({ load_model: fails('显存不足') })
    await expect(node().loadModel('m1', files, 'llama_cpp')).rejects.toEqual({ message: '显存不足' })
    expect(node()).toMatchObject({ pendingModels: {}, error: '显存不足' })
  })

  it('a load still succeeds when the refreshes after it fail', async () => {
    answer({ load_model: () => null, get_node_status: fails('x'), list_model_catalog: fails('y') })
    await node().loadModel('m1', files, 'llama_cpp')
    expect(node().error).toBeNull()
  })

  it('a successful unload drops the probe entries, a failed one keeps them', async () => {
    const probes = {
      selfProbes: { m1: { ok: true, firstTokenMs: 5, tokPerSec: 9 }, m2: { ok: true, firstTokenMs: 1, tokPerSec: 1 } },
      modelProbeStates: { m1: { model: 'm1', passed: true }, m2: { model: 'm2', passed: false } },
    }
    useNodeStore.setState(probes)
    answer({ unload_model: fails('模型未加载') })
    await expect(node().unloadModel('m1')).resolves.toBeUndefined() // not rethrown
    expect(node()).toMatchObject({ ...probes, error: '模型未加载', pendingModels: {} })

    const unload = deferred()
    answer({ unload_model: () => unload.promise, get_node_status: () => status, get_node_info: () => ({}), list_model_catalog: () => [] })
    const done = node().unloadModel('m1')
    expect(node().pendingModels).toEqual({ m1: 'unloading' })
    unload.resolve(null)
    await done
    expect(Object.keys(node().selfProbes)).toEqual(['m2'])
    expect(Object.keys(node().modelProbeStates)).toEqual(['m2'])
    expect(node().error).toBeNull()
  })

  it('loads of different models run side by side', async () => {
    const a = deferred()
    const b = deferred()
    answer({ load_model: ({ modelName }) => (modelName === 'a' ? a.promise : b.promise), get_node_status: fails('x'), list_model_catalog: fails('x') })
    const loadA = node().loadModel('a', [], 'llama_cpp')
    const loadB = node().loadModel('b', [], 'sd_cpp')
    expect(node().pendingModels).toEqual({ a: 'loading', b: 'loading' })
    b.resolve(null)
    await loadB
    expect(node().pendingModels).toEqual({ a: 'loading' })
    a.resolve(null)
    await loadA
    expect(node().pendingModels).toEqual({})
  })
})

describe('node status', () => {
  it('refreshStatus takes the status wholesale, then node info; a failed info keeps the old one', async () => {
    useNodeStore.setState({ node_info: { nodeId: 1 } })
    answer({ get_node_status: () => status, get_node_info: fails('x') })
    await node().refreshStatus()
    expect(node()).toMatchObject({ ...status, node_info: { nodeId: 1 } })
    answer({ get_node_info: () => ({ nodeId: 7 }) })
    await node().refreshStatus()
    expect(node().node_info).toEqual({ nodeId: 7 })
  })

  it('a failed status read fails the action', async () => {
    answer({ get_node_status: fails('x') })
    await expect(node().refreshStatus()).rejects.toBeTruthy()
  })

  it('stopNode clears the notices, probes and engines on success only', async () => {
    const notices = {
      register_error: 'r',
      register_code: 'C',
      register_detail: 'd',
      evicted_error: 'e',
      evicted_code: 'E',
      evicted_detail: 'x',
      recovery_attempt: 2,
      recovery_failed_message: 'f',
      selfProbes: { m1: { ok: true, firstTokenMs: 1, tokPerSec: 2 } },
      loaded_engines: status.loaded_engines,
    }
    useNodeStore.setState(notices)
    answer({ stop_node: fails('引擎停止失败: x') })
    await node().stopNode()
    expect(node()).toMatchObject({ ...notices, error: '引擎停止失败: x', stoppingNode: false })

    const stop = deferred()
    answer({ stop_node: () => stop.promise })
    const done = node().stopNode()
    expect(node()).toMatchObject({ stoppingNode: true, error: null })
    stop.resolve(null)
    await done
    expect(node()).toMatchObject({
      register_error: null,
      register_code: null,
      register_detail: null,
      evicted_error: null,
      evicted_code: null,
      evicted_detail: null,
      recovery_attempt: null,
      recovery_failed_message: null,
      selfProbes: {},
      loaded_engines: [],
      stoppingNode: false,
    })
  })

  it('retryRegister keeps a failure as the error', async () => {
    answer({ retry_register: fails('节点未连接') })
    const done = node().retryRegister()
    expect(node().registerRetrying).toBe(true)
    await done
    expect(node()).toMatchObject({ registerRetrying: false, error: '节点未连接' })
  })
})

describe('background refreshes', () => {
  it('keep their last good value when they fail', async () => {
    answer({
      get_machine_metrics: () => ({ cpuPercent: 5 }),
      get_inference_stats: () => ({ totalCount: 3 }),
      get_remote_config: () => ({ products: [{ code: 'chat', displayName: '对话' }] }),
    })
    await Promise.all([node().refreshMachineMetrics(), node().refreshInferenceStats(), node().refreshProductDict()])
    answer({ get_machine_metrics: fails('x'), get_inference_stats: fails('x'), get_remote_config: fails('x') })
    await Promise.all([node().refreshMachineMetrics(), node().refreshInferenceStats(), node().refreshProductDict()])
    expect(node()).toMatchObject({
      machineMetrics: { cpuPercent: 5 },
      inference_stats: { totalCount: 3 },
      product_dict: [{ code: 'chat', displayName: '对话' }],
    })
  })

  it('a remote configuration without products gives an empty dictionary', async () => {
    useNodeStore.setState({ product_dict: [{ code: 'chat', displayName: '对话' }] })
    answer({ get_remote_config: () => ({ products: null }) })
    await node().refreshProductDict()
    expect(node().product_dict).toEqual([])
  })
})

describe('switchConcurrencyMode', () => {
  it('does nothing for the current mode', async () => {
    answer({ switch_concurrency_mode_cmd: () => null })
    await node().switchConcurrencyMode('idle')
    expect(callsOf('switch_concurrency_mode_cmd')).toHaveLength(0)
    expect(node()).toMatchObject({ modeSwitching: false, modeSwitchSuccess: false })
  })

  it('switches, shows the success note for 5 s', async () => {
    vi.useFakeTimers()
    const sw = deferred()
    answer({ switch_concurrency_mode_cmd: () => sw.promise })
    useNodeStore.setState({ modeError: 'old' })
    const done = node().switchConcurrencyMode('full')
    expect(node()).toMatchObject({ modeSwitching: true, modeError: null, modeSwitchSuccess: false })
    sw.resolve(null)
    await done
    expect(callsOf('switch_concurrency_mode_cmd')[0].args).toEqual({ mode: 'full' })
    expect(node()).toMatchObject({ concurrencyMode: 'full', modeSwitching: false, modeSwitchSuccess: true })
    vi.advanceTimersByTime(MODE_SUCCESS_NOTE_MS - 1)
    expect(node().modeSwitchSuccess).toBe(true)
    vi.advanceTimersByTime(1)
    expect(node().modeSwitchSuccess).toBe(false)
  })

  it('keeps the mode and the text of a failed switch', async () => {
    answer({ switch_concurrency_mode_cmd: fails('x') })
    await node().switchConcurrencyMode('full')
    expect(node()).toMatchObject({ concurrencyMode: 'idle', modeSwitching: false, modeError: 'x' })
    node().clearModeError()
    expect(node().modeError).toBeNull()
  })
})
