// Model downloads through the bridge against the simulator's file server:
// cut bodies and resume, changed files, 416 (a fresh start) and ignored ranges, pause,
// cancel, restart and kill -9 mid-download, a two-file model whose second file
// fails, the local models folder, and a failed download under an installed
// model's name.
import { test, describe, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient } from './lib/client.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { downloadModel, simControl } from '../../tools/demo/road.mjs'

const PROGRESS = 'model-download-progress'
const CHAT = { model: 'sim-chat-q4', file: 'sim-chat-q4.gguf' }

let sim

const fileInfo = (name) => simControl(sim, `/files/${encodeURIComponent(name)}`)
const knobs = (name, settings) => simControl(sim, '/files', { name, ...settings })
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex')

async function fileRequests(name) {
  const record = await simControl(sim, '/record?kind=http')
  return record.filter((e) => e.path === `/files/${name}`)
}

function modelsDir(c) {
  return join(c.paths.local, 'models')
}

function progressSince(c, since) {
  return c.bridge.events.slice(since).filter((e) => e.name === PROGRESS).map((e) => e.payload)
}

// The events of one file's run, up to and including its final stage.
async function untilFinal(c, since, model) {
  await c.waitForEvent(PROGRESS, {
    since,
    timeoutMs: 30000,
    predicate: (p) => p.modelName === model && ['done', 'error', 'paused', 'cancelled'].includes(p.stage),
  })
  return progressSince(c, since).filter((p) => p.modelName === model)
}

function download(c, model, files) {
  return c.invoke('download_model', { modelName: model, files })
}

async function mainFile(name) {
  const info = await fileInfo(name)
  return { info, arg: { role: 'main', filename: name, downloadUrl: info.url } }
}

// Streaming events rise by whole percents, one event per rise.
function assertThrottled(events, stage) {
  let last = -1
  for (const p of events) {
    assert.equal(p.stage, stage)
    assert.equal(p.canResume, true)
    assert.ok(Number.isInteger(p.percent) && p.percent > last && p.percent <= 100, JSON.stringify(p))
    last = p.percent
  }
}

function readSidecar(c, file) {
  return JSON.parse(readFileSync(join(modelsDir(c), `${file}.download.json`), 'utf8'))
}

before(async () => {
  sim = await startSimulator({ port: 0 })
})
after(async () => {
  await sim?.close()
})

describe('model downloads', () => {
  let c
  beforeEach(async () => {
    await simControl(sim, '/reset', {})
  })
  before(async () => {
    ;({ client: c } = await startSimAndClient({ sim }))
  })
  after(async () => {
    await c?.stop()
  })

  test('a body cut at 30 % resumes with Range and If-Range and ends byte-identical', async () => {
    const { info, arg } = await mainFile(CHAT.file)
    const cut = Math.floor(info.size * 0.3)
    await knobs(CHAT.file, { dropAfterBytes: cut })

    let since = c.bridge.events.length
    const first = await download(c, CHAT.model, [arg])
    assert.equal(first.ok, false)
    assert.match(first.value.message, /^下载流异常: /)
    const run1 = await untilFinal(c, since, CHAT.model)
    assert.deepEqual(run1[0], { ...run1[0], stage: 'downloading', percent: 0, downloadedBytes: 0, totalBytes: info.size,
      message: `文件 1/1：${CHAT.file}`, canResume: false })
    assertThrottled(run1.slice(1, -1), 'downloading')
    assert.ok(run1.at(-2).percent <= 30)
    assert.deepEqual(run1.at(-1), { ...run1.at(-1), stage: 'error', percent: null, downloadedBytes: cut,
      message: first.value.message, canResume: false })
    const partPath = join(modelsDir(c), `${CHAT.file}.part`)
    assert.equal(statSync(partPath).size, cut)
    assert.equal(readSidecar(c, CHAT.file).status, 'failed')
    assert.equal(existsSync(join(modelsDir(c), CHAT.file)), false, 'a cut body is never moved into place')

    since = c.bridge.events.length
    const second = await c.invoke('resume_model_download', { modelName: CHAT.model })
    assert.equal(second.ok, true, JSON.stringify(second.value))
    assert.equal(second.value, join(modelsDir(c), CHAT.file))
    assert.equal(sha256(second.value), info.sha256)
    assert.equal(existsSync(partPath), false)
    assert.equal(existsSync(join(modelsDir(c), `${CHAT.file}.download.json`)), false)

    const gets = (await fileRequests(CHAT.file)).filter((e) => e.method === 'GET')
    assert.equal(gets.length, 2)
    assert.equal(gets[0].headers.range, undefined)
    assert.equal(gets[1].headers.range, `bytes=${cut}-`)
    assert.equal(gets[1].headers['if-range'], info.etag)
    assert.equal(gets[1].status, 206)

    const run2 = await untilFinal(c, since, CHAT.model)
    assert.deepEqual(run2[0], { ...run2[0], stage: 'resuming', percent: null, downloadedBytes: cut, canResume: true })
    assertThrottled(run2.slice(1, -1), 'resuming')
    assert.ok(run2[1].percent >= 30)
    assert.deepEqual(run2.at(-1), { ...run2.at(-1), stage: 'done', percent: 100, downloadedBytes: info.size,
      totalBytes: info.size, message: null, canResume: false })
    assert.deepEqual(await simControl(sim, '/violations'), [])
  })

  test('a file changed between the attempts restarts from 0 with the new content', async () => {
    const name = 'sim-asr.gguf'
    const { info: old, arg } = await mainFile(name)
    await knobs(name, { dropAfterBytes: Math.floor(old.size * 0.3) })
    assert.equal((await download(c, 'sim-asr', [arg])).ok, false)
    const fresh = await knobs(name, { replaceContent: true })
    assert.notEqual(fresh.etag, old.etag)

    const since = c.bridge.events.length
    const resumed = await c.invoke('resume_model_download', { modelName: 'sim-asr' })
    assert.equal(resumed.ok, true, JSON.stringify(resumed.value))
    assert.equal(sha256(resumed.value), fresh.sha256)
    const get = (await fileRequests(name)).filter((e) => e.method === 'GET').at(-1)
    assert.equal(get.headers['if-range'], old.etag)
    assert.equal(get.status, 200)
    const run = await untilFinal(c, since, 'sim-asr')
    assert.equal(run[0].stage, 'resuming')
    assertThrottled(run.slice(1, -1), 'downloading')  // the restart reports plain downloading
    assert.equal(run.at(-1).stage, 'done')
  })

  test('a Range request answered 200 restarts; one answered 416 starts over from byte 0', async () => {
    const name = 'sim-image.gguf'
    const { info, arg } = await mainFile(name)
    await knobs(name, { dropAfterBytes: Math.floor(info.size * 0.3) })
    assert.equal((await download(c, 'sim-image', [arg])).ok, false)
    await knobs(name, { ignoreRange: true })
    const resumed = await c.invoke('resume_model_download', { modelName: 'sim-image' })
    assert.equal(resumed.ok, true, JSON.stringify(resumed.value))
    assert.equal(sha256(resumed.value), info.sha256)
    assert.equal((await fileRequests(name)).filter((e) => e.method === 'GET').at(-1).status, 200)

    // A partial file as long as the file itself (the client ended just before
    // moving it into place): the server has nothing more to send.
    const vae = await fileInfo('sim-image-vae.gguf')
    const dir = modelsDir(c)
    const target = join(dir, 'sim-image-vae.gguf')
    writeFileSync(`${target}.part`, Buffer.alloc(vae.size))
    writeFileSync(`${target}.download.json`, JSON.stringify({
      model_name: 'sim-image', gguf_filename: 'sim-image-vae.gguf', download_url: vae.url, target_file: target,
      part_file: `${target}.part`, expected_total_bytes: vae.size, downloaded_bytes: vae.size, etag: vae.etag,
      last_modified: null, status: 'downloading', updated_at: 1, message: null,
    }))
    const before = (await fileRequests('sim-image-vae.gguf')).length
    const restarted = await c.invoke('resume_model_download', { modelName: 'sim-image' })
    assert.equal(restarted.ok, true, JSON.stringify(restarted.value))
    assert.equal(sha256(target), vae.sha256)
    const gets = (await fileRequests('sim-image-vae.gguf')).slice(before).filter((e) => e.method === 'GET')
    assert.deepEqual(gets.map((e) => [e.headers.range, e.status]), [[`bytes=${vae.size}-`, 416], [undefined, 200]])
    assert.equal(existsSync(`${target}.part`), false)
    assert.equal(existsSync(`${target}.download.json`), false)
  })

  test('pause keeps a resumable partial file; cancel removes it, running or not', async () => {
    const { info, arg } = await mainFile(CHAT.file)
    await knobs(CHAT.file, { throttleBps: 3_000_000 })
    rmSync(join(modelsDir(c), CHAT.file), { force: true })

    let since = c.bridge.events.length
    const running = download(c, CHAT.model, [arg])
    await c.waitForEvent(PROGRESS, { since, predicate: (p) => p.percent >= 5 })
    const paused = await c.invoke('pause_model_download', { modelName: CHAT.model })
    assert.deepEqual(paused, { ...paused, ok: true, value: null })
    const outcome = await running
    assert.deepEqual([outcome.ok, outcome.value.message], [false, '下载已暂停，可点击继续'])
    const last = (await untilFinal(c, since, CHAT.model)).at(-1)
    assert.deepEqual([last.stage, last.canResume], ['paused', true])
    const part = join(modelsDir(c), `${CHAT.file}.part`)
    const sidecar = readSidecar(c, CHAT.file)
    assert.equal(sidecar.status, 'paused')
    assert.equal(sidecar.downloaded_bytes, statSync(part).size)
    assert.equal(last.downloadedBytes, sidecar.downloaded_bytes)
    const state = await c.invoke('get_model_download_state', {})
    assert.equal(state.ok, true)
    assert.deepEqual(state.value.map((e) => [e.modelName, e.stage, e.canResume, e.downloadedBytes, e.totalBytes]),
      [[CHAT.model, 'paused', true, sidecar.downloaded_bytes, info.size]])
    assert.equal((await c.invoke('pause_model_download', { modelName: CHAT.model })).value.message,
      '该模型当前没有进行中的下载任务')

    // Not running: the leftovers go.
    since = c.bridge.events.length
    assert.deepEqual((await c.invoke('cancel_model_download', { modelName: CHAT.model })).value, null)
    assert.equal(existsSync(part), false)
    assert.equal(existsSync(join(modelsDir(c), `${CHAT.file}.download.json`)), false)
    assert.equal((await c.waitForEvent(PROGRESS, { since })).stage, 'cancelled')
    assert.equal((await c.invoke('cancel_model_download', { modelName: CHAT.model })).value.message,
      '未找到可取消的下载任务')

    // Running: the download removes its own files at the next piece.
    since = c.bridge.events.length
    const again = download(c, CHAT.model, [arg])
    await c.waitForEvent(PROGRESS, { since, predicate: (p) => p.percent >= 5 })
    const second = await download(c, CHAT.model, [arg])
    assert.equal(second.value.message, '该模型已有进行中的下载任务，请勿重复下载')
    assert.equal((await c.invoke('cancel_model_download', { modelName: CHAT.model })).ok, true)
    assert.equal((await again).value.message, '下载已取消')
    const cancelled = (await untilFinal(c, since, CHAT.model)).at(-1)
    assert.deepEqual([cancelled.stage, cancelled.downloadedBytes, cancelled.canResume], ['cancelled', 0, false])
    assert.equal(existsSync(part), false)
    assert.equal(existsSync(join(modelsDir(c), `${CHAT.file}.download.json`)), false)
  })

  test('a two-file model whose second file answers 404 keeps the first; resume fetches only the second', async () => {
    const main = await fileInfo('sim-image.gguf')
    const vae = await fileInfo('sim-image-vae.gguf')
    for (const f of ['sim-image.gguf', 'sim-image-vae.gguf']) rmSync(join(modelsDir(c), f), { force: true })
    await knobs('sim-image-vae.gguf', { status: 404 })
    const files = [
      { role: 'main', filename: 'sim-image.gguf', downloadUrl: main.url },
      { role: 'vae', filename: 'sim-image-vae.gguf', downloadUrl: vae.url },
    ]
    const failed = await download(c, 'sim-image', files)
    assert.equal(failed.ok, false)
    assert.match(failed.value.message, /^下载地址不可用: 服务器返回错误状态 404 Not Found（http:/)
    assert.equal(sha256(join(modelsDir(c), 'sim-image.gguf')), main.sha256)

    const before = (await simControl(sim, '/record?kind=http')).length
    const resumed = await c.invoke('resume_model_download', { modelName: 'sim-image' })
    assert.equal(resumed.ok, true, JSON.stringify(resumed.value))
    assert.equal(resumed.value, join(modelsDir(c), 'sim-image-vae.gguf'))
    assert.equal(sha256(resumed.value), vae.sha256)
    const later = (await simControl(sim, '/record?kind=http')).slice(before)
    assert.deepEqual([...new Set(later.map((e) => e.path))], ['/files/sim-image-vae.gguf'])
  })

  test('the local models folder: listing, deleting, and names that would leave it', async () => {
    const dir = modelsDir(c)
    mkdirSync(dir, { recursive: true })
    const outside = join(c.paths.local, 'x.gguf')
    writeFileSync(outside, 'outside the models folder')
    for (const name of ['../x.gguf', '..\\x.gguf', outside]) {
      const answer = await c.invoke('delete_local_model', { modelName: 'x', files: [name] })
      assert.deepEqual([answer.ok, answer.value.message], [false, '未找到可删除的本地模型文件'], name)
    }
    assert.equal(readFileSync(outside, 'utf8'), 'outside the models folder')

    for (const [name, mib] of [['qwen.gguf', 2], ['mmproj-qwen.gguf', 1], ['MMPROJ-x.GGUF', 1], ['notes.txt', 0],
      ['x.GGUF', 0], ['a.gguf.gguf', 1]]) {
      writeFileSync(join(dir, name), Buffer.alloc(mib * 1024 * 1024 + 10))
    }
    mkdirSync(join(dir, 'folder.gguf'), { recursive: true })
    const listed = await c.invoke('list_models', {})
    const rows = Object.fromEntries(listed.value.map((r) => [r.name, r]))
    assert.deepEqual(rows.qwen, { name: 'qwen', sizeMb: 2, loaded: false })
    assert.deepEqual(rows['x.GGUF'], { name: 'x.GGUF', sizeMb: 0, loaded: false })
    assert.deepEqual(rows.a, { name: 'a', sizeMb: 1, loaded: false })
    for (const gone of ['mmproj-qwen', 'MMPROJ-x.GGUF', 'notes.txt', 'folder']) assert.equal(rows[gone], undefined, gone)

    // A running download refuses deletion.
    const { arg } = await mainFile(CHAT.file)
    rmSync(join(dir, CHAT.file), { force: true })
    await knobs(CHAT.file, { throttleBps: 3_000_000 })
    const since = c.bridge.events.length
    const running = download(c, CHAT.model, [arg])
    await c.waitForEvent(PROGRESS, { since, predicate: (p) => p.percent >= 2 })
    const busy = await c.invoke('delete_local_model', { modelName: CHAT.model, files: [CHAT.file] })
    assert.equal(busy.value.message, '模型正在下载，请先暂停或取消下载')
    await c.invoke('pause_model_download', { modelName: CHAT.model })
    await running
    // Paused is not running: its partial file and sidecar can go.
    const removed = await c.invoke('delete_local_model', { modelName: CHAT.model, files: [CHAT.file] })
    assert.deepEqual([removed.ok, removed.value], [true, null])
    assert.equal(existsSync(join(dir, `${CHAT.file}.part`)), false)

    const folder = await c.invoke('delete_local_model', { modelName: 'folder', files: ['folder.gguf'] })
    assert.match(folder.value.message, /^删除模型文件失败: /)
    const qwen = await c.invoke('delete_local_model', { modelName: 'qwen', files: ['qwen.gguf'] })
    assert.equal(qwen.ok, true)
    assert.equal((await c.invoke('list_models', {})).value.some((r) => r.name === 'qwen'), false)
  })

  test('file names that would leave the folder are refused before any request', async () => {
    const { info } = await mainFile(CHAT.file)
    for (const filename of ['../escape.gguf', '..\\escape.gguf', '/tmp/escape.gguf', 'C:\\escape.gguf']) {
      const answer = await download(c, 'escape', [{ role: 'main', filename, downloadUrl: info.url }])
      assert.deepEqual([answer.ok, answer.value.message], [false, `非法的模型文件名: ${filename}`])
    }
    assert.deepEqual(await fileRequests(CHAT.file), [])
    const badArgs = await c.invoke('download_model', { modelName: 'm', files: [{ filename: 'a', downloadUrl: 'u' }] })
    assert.equal(badArgs.ok, false)
    assert.match(badArgs.value, /^invalid args `files` for command `download_model`: missing field `role`/)
  })
})

// The page and the state query tell an installed model by its files and by
// the absence of unfinished downloads; a failed request must not change that.
describe('a failed download under the name of an installed model', () => {
  let c
  before(async () => {
    await simControl(sim, '/reset', {})
    ;({ client: c } = await startSimAndClient({ sim, login: true }))
    await downloadModel(c, CHAT.model)
  })
  after(async () => {
    await c?.stop()
  })

  const extra = 'sim-chat-q4-extra.gguf'
  for (const [what, fault] of [['answered 404', { status: 404 }], ['cut after some bytes', { dropAfterBytes: 200000 }]]) {
    test(`a file ${what} leaves the model downloaded, with no download state`, async () => {
      const { info } = await mainFile(CHAT.file)
      await knobs(CHAT.file, fault)
      const failed = await download(c, CHAT.model, [{ role: 'main', filename: extra, downloadUrl: info.url }])
      assert.equal(failed.ok, false)
      assert.deepEqual((await c.invoke('get_model_download_state', { modelName: CHAT.model })).value, [])
      const row = (await c.invoke('list_model_catalog', {})).value.find((r) => r.name === CHAT.model)
      assert.equal(row.localExists, true)
      for (const left of [extra, `${extra}.part`, `${extra}.download.json`]) {
        assert.equal(existsSync(join(modelsDir(c), left)), false, left)
      }
      assert.equal(sha256(join(modelsDir(c), CHAT.file)), info.sha256)
    })
  }
})

describe('downloads across a restart of the client', () => {
  for (const how of ['SIGTERM', 'SIGKILL']) {
    test(`${how} mid-download leaves a resumable download that completes byte-identical`, async () => {
      await simControl(sim, '/reset', {})
      const home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-dl-'))
      try {
        const { info, arg } = await mainFile(CHAT.file)
        await knobs(CHAT.file, { throttleBps: 2_000_000 })
        const first = await startClient({ home, env: { VELMORASTIC_API_BASE: sim.api } })
        download(first, CHAT.model, [arg]).catch(() => {})
        await first.waitForEvent(PROGRESS, { predicate: (p) => p.percent >= 10 })
        const started = Date.now()
        if (how === 'SIGKILL') {
          first.proc.kill('SIGKILL')
          await first.stop()
        } else {
          const stopped = await first.stop()
          assert.equal(stopped.killed, false, 'quits without waiting for the download')
          assert.ok(Date.now() - started < 5000, `quit took ${Date.now() - started} ms`)
        }
        const part = join(modelsDir(first), `${CHAT.file}.part`)
        const partSize = statSync(part).size
        assert.ok(partSize > 0 && partSize < info.size)

        await knobs(CHAT.file, { throttleBps: null })
        const second = await startClient({ home, env: { VELMORASTIC_API_BASE: sim.api } })
        try {
          // No process runs that transfer any more: it shows as paused, ready to resume.
          const state = await second.invoke('get_model_download_state', { modelName: CHAT.model })
          assert.deepEqual(state.value.map((e) => [e.modelName, e.stage, e.canResume, e.totalBytes]),
            [[CHAT.model, 'paused', true, info.size]])
          const resumed = await second.invoke('resume_model_download', { modelName: CHAT.model })
          assert.equal(resumed.ok, true, JSON.stringify(resumed.value))
          assert.equal(sha256(resumed.value), info.sha256)
          const last = (await fileRequests(CHAT.file)).filter((e) => e.method === 'GET').at(-1)
          assert.equal(last.headers.range, `bytes=${partSize}-`)
          assert.equal(last.status, 206)
          assert.deepEqual((await second.invoke('get_model_download_state', {})).value, [])
        } finally {
          await second.stop()
        }
      } finally {
        rmSync(home, { recursive: true, force: true })
      }
    })
  }
})

// The file changes on the server after a cut, and the attempt that sees the
// change never gets to write: the next resume must not append the new file's
// bytes to the old file's.
describe('a file changed on the server while its download is cut', () => {
  const CUT = 2 * 1024 * 1024

  async function cutThenChange(c) {
    const { info: old, arg } = await mainFile(CHAT.file)
    await knobs(CHAT.file, { dropAfterBytes: CUT })
    assert.equal((await download(c, CHAT.model, [arg])).ok, false)
    assert.equal(statSync(join(modelsDir(c), `${CHAT.file}.part`)).size, CUT)
    const fresh = await knobs(CHAT.file, { replaceContent: true })
    assert.notEqual(fresh.etag, old.etag)
    return fresh
  }

  // The server's file or an error; never a file of the right size and wrong bytes.
  async function assertServerFileOrError(c, resumed, fresh) {
    const target = join(modelsDir(c), CHAT.file)
    if (!resumed.ok) {
      assert.equal(existsSync(target), false, 'a failed download leaves no model file')
      return
    }
    assert.equal(sha256(resumed.value), fresh.sha256)
    const listed = (await c.invoke('list_models', {})).value.find((r) => r.name === CHAT.model)
    assert.ok(listed, 'listed as local')
  }

  test('a 503 after the change, then a resume', async () => {
    await simControl(sim, '/reset', {})
    const { client: c } = await startSimAndClient({ sim })
    try {
      const fresh = await cutThenChange(c)
      await knobs(CHAT.file, { status: 503 })
      const failed = await c.invoke('resume_model_download', { modelName: CHAT.model })
      assert.equal(failed.ok, false)
      assert.match(failed.value.message, /503/)

      const resumed = await c.invoke('resume_model_download', { modelName: CHAT.model })
      await assertServerFileOrError(c, resumed, fresh)
      assert.equal(resumed.ok, true, JSON.stringify(resumed.value))
      const last = (await fileRequests(CHAT.file)).filter((e) => e.method === 'GET').at(-1)
      assert.equal(last.status, 200, 'the old bytes are not resumed against the new file')
    } finally {
      await c.stop()
    }
  })

  test('the client killed while it waits for the answer, then a resume after restart', async () => {
    await simControl(sim, '/reset', {})
    const home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-dl-'))
    try {
      const first = await startClient({ home, env: { VELMORASTIC_API_BASE: sim.api } })
      let fresh
      try {
        fresh = await cutThenChange(first)
        await knobs(CHAT.file, { stallMs: 20000, stallAfterBytes: 0 })
        const gets = (await fileRequests(CHAT.file)).filter((e) => e.method === 'GET').length
        first.invoke('resume_model_download', { modelName: CHAT.model }).catch(() => {})
        const deadline = Date.now() + 15000
        while ((await fileRequests(CHAT.file)).filter((e) => e.method === 'GET').length === gets) {
          assert.ok(Date.now() < deadline, 'the resume sent its GET')
          await new Promise((r) => setTimeout(r, 50))
        }
        first.proc.kill('SIGKILL')
      } finally {
        await first.stop()
      }
      await knobs(CHAT.file, { stallAfterBytes: null })

      const second = await startClient({ home, env: { VELMORASTIC_API_BASE: sim.api } })
      try {
        const resumed = await second.invoke('resume_model_download', { modelName: CHAT.model })
        await assertServerFileOrError(second, resumed, fresh)
        assert.equal(resumed.ok, true, JSON.stringify(resumed.value))
      } finally {
        await second.stop()
      }
    } finally {
      rmSync(home, { recursive: true, force: true })
    }
  })
})
