import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, callsOf, deferred, emit, fails, resetBridge, settle } from '../testing/fakeBridge'
import { useDialogStore } from '../services/dialogs'
import { DOWNLOAD_ROW_LINGER_MS, downloadBusy, useModelsPageStore } from './modelsPage'
import { useNodeStore, type CatalogRow } from './node'

vi.mock('../bridge', async (real) => ({
  ...(await real<typeof import('../bridge')>()),
  ...(await import('../testing/fakeBridge')).bridgeFns,
}))

const page = () => useModelsPageStore.getState()
const row: CatalogRow = {
  name: 'chat',
  engineType: 'llama_cpp',
  needsDownload: true,
  sizeMb: 6,
  files: [{ role: 'main', filename: 'chat.gguf', downloadUrl: 'http://x/chat.gguf', extra: 1 } as never],
}

let leave: () => void = () => {}

beforeEach(() => {
  resetBridge()
  useNodeStore.setState(useNodeStore.getInitialState(), true)
  useModelsPageStore.setState(useModelsPageStore.getInitialState(), true)
  answer({
    get_config: () => ({ modelsDir: '/m', engineDir: '/e' }),
    get_engine_statuses: () => [{ engineType: 'llama_cpp', displayName: 'llama', installed: true }],
    get_remote_config: () => ({ products: [] }),
    get_machine_metrics: () => null,
    list_model_catalog: () => [row],
    get_model_download_state: () => [],
  })
})
afterEach(() => {
  leave()
  vi.useRealTimers()
})

async function enter() {
  leave = page().enter()
  await settle()
}

function answerDialog(ok: boolean) {
  const open = useDialogStore.getState().current
  if (open?.kind !== 'confirm') throw new Error('no confirmation shown')
  open.answer(ok)
  return open
}

describe('downloads', () => {
  it('shows the download at once, sends only the file fields, and takes a pause as no failure', async () => {
    const running = deferred()
    answer({ download_model: () => running.promise })
    await enter()
    const sent = page().download(row)
    expect(page().downloads.chat).toMatchObject({ stage: 'downloading', percent: 0, totalBytes: 6 * 1048576 })
    expect(downloadBusy(page().downloads)).toBe(true)
    expect(callsOf('download_model')[0].args).toEqual({
      modelName: 'chat',
      files: [{ role: 'main', filename: 'chat.gguf', downloadUrl: 'http://x/chat.gguf' }],
      engineType: 'llama_cpp',
    })
    emit('model-download-progress', { modelName: 'chat', stage: 'paused', percent: 40, downloadedBytes: 1, totalBytes: 2 })
    running.reject({ message: '下载已暂停，可点击继续' })
    await sent
    expect(page().error).toBeNull()
    expect(page().downloads.chat.stage).toBe('paused')
    expect(downloadBusy(page().downloads)).toBe(true)
  })

  it('shows any other failure, and drops a finished download 1.8 s after done', async () => {
    vi.useFakeTimers()
    answer({ download_model: fails('磁盘已满') })
    await enter()
    await page().download(row)
    expect(page().error).toBe('磁盘已满')
    emit('model-download-progress', { modelName: 'chat', stage: 'done', percent: 100, downloadedBytes: 2, totalBytes: 2 })
    expect(page().downloads.chat.stage).toBe('done')
    await vi.advanceTimersByTimeAsync(DOWNLOAD_ROW_LINGER_MS - 100)
    expect(page().downloads.chat).toBeDefined()
    await vi.advanceTimersByTimeAsync(200)
    expect(page().downloads.chat).toBeUndefined()
  })

  it('continues every missing file: the leftovers, then the row\'s files; "done" only once all are on disk', async () => {
    const two: CatalogRow = {
      ...row,
      files: [
        { role: 'main', filename: 'chat.gguf', downloadUrl: 'http://x/chat.gguf' },
        { role: 'vae', filename: 'vae.gguf', downloadUrl: 'http://x/vae.gguf' },
      ] as never,
    }
    const resuming = deferred()
    const fetching = deferred()
    answer({ list_model_catalog: () => [two], resume_model_download: () => resuming.promise, download_model: () => fetching.promise })
    await enter()
    const sent = page().resume(two)
    emit('model-download-progress', { modelName: 'chat', stage: 'done', percent: 100, downloadedBytes: 2, totalBytes: 2 })
    expect(page().downloads.chat.stage).not.toBe('done')
    resuming.resolve('/m/chat.gguf')
    await settle()
    expect(callsOf('download_model')[0].args).toEqual({
      modelName: 'chat',
      files: [
        { role: 'main', filename: 'chat.gguf', downloadUrl: 'http://x/chat.gguf' },
        { role: 'vae', filename: 'vae.gguf', downloadUrl: 'http://x/vae.gguf' },
      ],
      engineType: 'llama_cpp',
    })
    emit('model-download-progress', { modelName: 'chat', stage: 'done', percent: 100, downloadedBytes: 2, totalBytes: 2 })
    emit('model-download-progress', { modelName: 'chat', stage: 'downloading', percent: 50, downloadedBytes: 1, totalBytes: 2, message: '文件 2/2：vae.gguf' })
    emit('model-download-progress', { modelName: 'chat', stage: 'done', percent: 100, downloadedBytes: 2, totalBytes: 2 })
    expect(page().downloads.chat.stage).not.toBe('done')
    fetching.resolve('/m/vae.gguf')
    await sent
    expect(page().downloads.chat).toMatchObject({ stage: 'done', percent: 100 })
    expect(page().error).toBeNull()
  })

  it('stops at a resume that ends paused or failed, without fetching the rest', async () => {
    answer({ download_model: () => '' })
    await enter()
    for (const [text, shown] of [['下载已暂停，可点击继续', null], ['下载流异常: reset', '下载流异常: reset']] as const) {
      answer({ resume_model_download: fails(text) })
      await page().resume(row)
      expect(callsOf('download_model')).toHaveLength(0)
      expect(page().error).toBe(shown)
    }
  })

  it('does nothing while the engine is missing, and flashes the banner', async () => {
    answer({ get_engine_statuses: () => [{ engineType: 'llama_cpp', displayName: 'llama', installed: false }] })
    await enter()
    await page().download(row)
    expect(callsOf('download_model')).toHaveLength(0)
    expect(useNodeStore.getState().bannerAttentionSeq).toBe(1)
  })
})

describe('one operation at a time', () => {
  it('asks before cancelling, ignores a second operation meanwhile, and keeps the files when refused', async () => {
    const cancelling = deferred()
    answer({ cancel_model_download: () => cancelling.promise, pause_model_download: () => null })
    await enter()
    const cancel = page().cancel(row)
    expect(answerDialog(true)).toMatchObject({ title: '确认操作', message: '确定取消该模型下载吗？已下载的临时分片会被清理。' })
    expect(useDialogStore.getState().current).toBeNull()
    await settle()
    expect(page().op).toEqual({ model: 'chat', op: 'cancel' })
    await page().pause(row)
    expect(callsOf('pause_model_download')).toHaveLength(0)
    cancelling.resolve(null)
    await cancel
    expect(page().op).toBeNull()

    const remove = page().remove(row)
    const dialog = useDialogStore.getState().current
    expect(dialog).toMatchObject({ title: '确认删除', message: '确认删除本地模型 "chat" 吗？' })
    answerDialog(false)
    await remove
    expect(callsOf('delete_local_model')).toHaveLength(0)
  })

  it('deletes by file names after the confirmation and reads the catalog again', async () => {
    answer({ delete_local_model: () => null })
    await enter()
    const before = callsOf('list_model_catalog').length
    const remove = page().remove(row)
    answerDialog(true)
    await remove
    expect(callsOf('delete_local_model')[0].args).toEqual({ modelName: 'chat', files: ['chat.gguf'] })
    expect(callsOf('list_model_catalog').length).toBe(before + 1)
  })
})

describe('catalog', () => {
  it('shows the failure and empties the list; a new set of loaded models is read once more', async () => {
    let loaded = false
    answer({ list_model_catalog: () => [{ ...row, loaded }] })
    await enter()
    expect(callsOf('list_model_catalog')).toHaveLength(1)
    loaded = true
    await page().fetchCatalog()
    await settle()
    expect(callsOf('list_model_catalog')).toHaveLength(3)

    answer({ list_model_catalog: fails('') })
    await page().fetchCatalog()
    expect(page()).toMatchObject({ rows: [], error: '获取模型目录失败' })
  })
})

describe('models folder', () => {
  it('saves a chosen folder with the engine folder read on entry, and not while a download is paused', async () => {
    answer({ save_config_cmd: () => null })
    await enter()
    const choose = page().chooseDir()
    const dialog = useDialogStore.getState().current
    expect(dialog).toMatchObject({ kind: 'folder', title: '选择模型目录', initial: '/m' })
    if (dialog?.kind === 'folder') dialog.answer('/data/models')
    await choose
    expect(callsOf('save_config_cmd')[0].args).toEqual({ modelsDir: '/data/models', engineDir: '/e' })
    expect(page().modelsDir).toBe('/data/models')

    emit('model-download-progress', { modelName: 'chat', stage: 'paused', percent: 10, downloadedBytes: 1, totalBytes: 9 })
    await page().chooseDir()
    expect(useDialogStore.getState().current).toBeNull()
    answer({ get_default_paths: () => ({ modelsDir: '/default' }) })
    await page().restoreDefaultDir()
    expect(callsOf('save_config_cmd')).toHaveLength(1)
  })
})
