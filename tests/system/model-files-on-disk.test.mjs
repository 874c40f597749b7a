// The model files on disk stay sound whoever names them: two catalog rows
// that share one file (a shared VAE or projector) downloaded at once, two
// clients in one home, a delete under another model's name while a loaded
// model uses the file, a file whose size is not the catalog's, and a partial
// file longer than the server's file.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient } from './lib/client.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { call, installEngine, loadModel, simControl, waitJoined } from '../../tools/demo/road.mjs'

const CHAT = { model: 'sim-chat-q4', file: 'sim-chat-q4.gguf' }
const TWIN = 'sim-chat-twin'
const BUSY = (file) => `文件 ${file} 正在被另一个下载任务写入，请等待其完成后再试`
const IN_USE = (file, model) => `文件 ${file} 正被已加载的模型 ${model} 使用，请先卸载该模型后再删除`

let sim

const fileInfo = (name) => simControl(sim, `/files/${encodeURIComponent(name)}`)
const knobs = (name, settings) => simControl(sim, '/files', { name, ...settings })
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex')
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const modelsDir = (c) => join(c.paths.local, 'models')

async function fileGets(name, since = 0) {
  const record = await simControl(sim, '/record?kind=http')
  return record.slice(since).filter((e) => e.path === `/files/${name}` && e.method === 'GET')
}
const recordLength = async () => (await simControl(sim, '/record?kind=http')).length

async function chatArg() {
  const info = await fileInfo(CHAT.file)
  return { info, arg: { role: 'main', filename: CHAT.file, downloadUrl: info.url } }
}

const download = (c, model, files) => c.invoke('download_model', { modelName: model, files })

async function catalogRow(c, name) {
  const rows = await call(c, 'list_model_catalog')
  return rows.find((r) => r.name === name)
}

// Whatever each download answered, a success stands for the server's bytes,
// and the file ends as the server's file.
function assertSound(answers, target, info, what) {
  for (const answer of answers.filter((a) => a.ok)) {
    assert.equal(statSync(target).size, info.size, `${what}: answered success for a file of another size`)
    assert.equal(sha256(target), info.sha256, `${what}: answered success for a file of other content`)
  }
  for (const answer of answers.filter((a) => !a.ok)) {
    assert.equal(answer.value.message, BUSY(CHAT.file), `${what}: ${JSON.stringify(answer.value)}`)
  }
  assert.ok(answers.some((a) => a.ok), `${what}: neither download succeeded`)
  assert.equal(sha256(target), info.sha256, `${what}: the file on disk differs from the server's`)
  assert.equal(existsSync(`${target}.part`), false, `${what}: a partial file was left`)
}

before(async () => {
  sim = await startSimulator({ port: 0 })
})
after(async () => {
  await sim?.close()
})

describe('one file named by two catalog rows', () => {
  let c
  before(async () => {
    await simControl(sim, '/reset', {})
    await simControl(sim, '/catalog-rows', { modelName: TWIN, like: CHAT.model })
    ;({ client: c } = await startSimAndClient({ sim, login: true }))
  })
  after(async () => {
    await c?.stop()
    await knobs(CHAT.file, { throttleBps: null })
  })

  test('downloaded at once under both names, at varied delays: one writer, the server\'s bytes', async () => {
    const { info, arg } = await chatArg()
    const target = join(modelsDir(c), CHAT.file)
    await knobs(CHAT.file, { throttleBps: 4_000_000 })
    for (const delayMs of [0, 150, 300, 500, 800]) {
      rmSync(target, { force: true })
      const first = download(c, CHAT.model, [arg])
      await sleep(delayMs)
      const second = download(c, TWIN, [arg])
      assertSound(await Promise.all([first, second]), target, info, `delay ${delayMs} ms`)
      const rows = await call(c, 'list_model_catalog')
      for (const name of [CHAT.model, TWIN]) assert.equal(rows.find((r) => r.name === name).localExists, true, name)
    }
  })

  test('two clients in one home with runtime folders of their own', async () => {
    const { info, arg } = await chatArg()
    const home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-twohomes-'))
    const clients = []
    try {
      for (const run of ['run-a', 'run-b']) {
        mkdirSync(join(home, run), { recursive: true, mode: 0o700 })
        clients.push(await startClient({ home, env: { VELMORASTIC_API_BASE: sim.api, XDG_RUNTIME_DIR: join(home, run) } }))
      }
      const [a, b] = clients
      const target = join(modelsDir(a), CHAT.file)
      await knobs(CHAT.file, { throttleBps: 4_000_000 })
      for (const delayMs of [0, 300, 700]) {
        rmSync(target, { force: true })
        const first = download(a, CHAT.model, [arg])
        await sleep(delayMs)
        const second = download(b, TWIN, [arg])
        assertSound(await Promise.all([first, second]), target, info, `delay ${delayMs} ms`)
      }
    } finally {
      for (const client of clients) await client.stop()
      rmSync(home, { recursive: true, force: true })
    }
  })
})

describe('a file a loaded model uses', () => {
  let c
  before(async () => {
    await simControl(sim, '/reset', {})
    await simControl(sim, '/catalog-rows', { modelName: TWIN, like: CHAT.model })
    ;({ client: c } = await startSimAndClient({ sim, login: true }))
  })
  after(async () => {
    await c?.stop()
  })

  test('is not deleted under another model\'s name', async () => {
    await installEngine(c)
    const { info, arg } = await chatArg()
    assert.equal((await download(c, CHAT.model, [arg])).ok, true)
    const row = await catalogRow(c, CHAT.model)
    await loadModel(c, row)
    await waitJoined(c, sim, CHAT.model)
    const target = join(modelsDir(c), CHAT.file)

    const refused = await c.invoke('delete_local_model', { modelName: TWIN, files: [CHAT.file] })
    assert.deepEqual([refused.ok, refused.value?.message], [false, IN_USE(CHAT.file, CHAT.model)])
    assert.equal(existsSync(target), true, 'the loaded model\'s file is still there')
    assert.equal(sha256(target), info.sha256)
    // Its own name keeps its own text.
    const own = await c.invoke('delete_local_model', { modelName: CHAT.model, files: [CHAT.file] })
    assert.deepEqual([own.ok, own.value.message], [false, '模型正在加载，请先卸载后再删除'])
    assert.equal(sha256(target), info.sha256)

    assert.equal((await c.invoke('unload_model', { modelName: CHAT.model })).ok, true)
    const removed = await c.invoke('delete_local_model', { modelName: TWIN, files: [CHAT.file] })
    assert.deepEqual([removed.ok, removed.value], [true, null])
    assert.equal(existsSync(target), false)
  })
})

describe('a model file whose size is not the catalog\'s', () => {
  let c
  before(async () => {
    await simControl(sim, '/reset', {})
    ;({ client: c } = await startSimAndClient({ sim, login: true }))
  })
  after(async () => {
    await c?.stop()
  })

  const cases = [
    { what: 'cut to 1,000 bytes', size: () => 1000 },
    { what: 'of 0 bytes', size: () => 0 },
    { what: 'longer than the catalog says', size: (info) => info.size + 4096 },
  ]
  for (const { what, size } of cases) {
    test(`a file ${what} shows missing and download_model fetches it whole`, async () => {
      const { info, arg } = await chatArg()
      const dir = modelsDir(c)
      mkdirSync(dir, { recursive: true })
      const target = join(dir, CHAT.file)
      writeFileSync(target, Buffer.alloc(size(info), 7))
      const before = await catalogRow(c, CHAT.model)
      assert.equal(before.localExists, false, 'a file of another size is not downloaded')

      const since = await recordLength()
      const fetched = await download(c, CHAT.model, [arg])
      assert.equal(fetched.ok, true, JSON.stringify(fetched.value))
      assert.equal(statSync(target).size, info.size)
      assert.equal(sha256(target), info.sha256)
      const gets = await fileGets(CHAT.file, since)
      assert.equal(gets.length, 1)
      assert.equal(gets[0].headers.range, undefined, 'fetched from the start')
      assert.equal((await catalogRow(c, CHAT.model)).localExists, true)
    })
  }

  test('a shorter file whose sidecar matches is resumed from its end', async () => {
    const { info, arg } = await chatArg()
    assert.equal((await download(c, CHAT.model, [arg])).ok, true)
    const target = join(modelsDir(c), CHAT.file)
    const kept = 1_000_000
    truncateSync(target, kept)
    writeFileSync(`${target}.download.json`, JSON.stringify({
      model_name: CHAT.model, gguf_filename: CHAT.file, download_url: info.url, target_file: target,
      part_file: `${target}.part`, expected_total_bytes: info.size, downloaded_bytes: kept, etag: info.etag,
      last_modified: null, status: 'downloading', updated_at: 1, message: null,
    }))
    assert.equal((await catalogRow(c, CHAT.model)).localExists, false)

    const since = await recordLength()
    const fetched = await download(c, CHAT.model, [arg])
    assert.equal(fetched.ok, true, JSON.stringify(fetched.value))
    assert.equal(sha256(target), info.sha256)
    const gets = await fileGets(CHAT.file, since)
    assert.deepEqual(gets.map((g) => [g.headers.range, g.headers['if-range'], g.status]),
      [[`bytes=${kept}-`, info.etag, 206]])
    assert.equal(existsSync(`${target}.download.json`), false)
  })
})

describe('a partial file longer than the server\'s file', () => {
  let c
  before(async () => {
    await simControl(sim, '/reset', {})
    ;({ client: c } = await startSimAndClient({ sim }))
  })
  after(async () => {
    await c?.stop()
  })

  test('the 416 drops the partial file and the download starts over once', async () => {
    const { info, arg } = await chatArg()
    const dir = modelsDir(c)
    mkdirSync(dir, { recursive: true })
    const target = join(dir, CHAT.file)
    rmSync(target, { force: true })
    writeFileSync(`${target}.part`, Buffer.alloc(info.size + 1000, 1))
    writeFileSync(`${target}.download.json`, JSON.stringify({
      model_name: CHAT.model, gguf_filename: CHAT.file, download_url: info.url, target_file: target,
      part_file: `${target}.part`, expected_total_bytes: info.size, downloaded_bytes: info.size + 1000,
      etag: info.etag, last_modified: null, status: 'failed', updated_at: 1, message: null,
    }))

    const since = await recordLength()
    const fetched = await download(c, CHAT.model, [arg])
    assert.equal(fetched.ok, true, JSON.stringify(fetched.value))
    assert.equal(sha256(target), info.sha256)
    const gets = await fileGets(CHAT.file, since)
    assert.deepEqual(gets.map((g) => [g.headers.range, g.status]), [[`bytes=${info.size + 1000}-`, 416], [undefined, 200]])
    assert.equal(existsSync(`${target}.part`), false)
    assert.equal(existsSync(`${target}.download.json`), false)
  })
})
