// The model catalog as the front end lists it, against the simulator: rows of
// exactly the declared keys, the local state of each model as files and
// engine programs appear, replies that fail the whole catalog, and the
// machine identity the catalog query carries.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { closeSync, existsSync, ftruncateSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { simControl } from '../../tools/demo/road.mjs'
import { removeHome } from './lib/platform-login.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'

const CATALOG = '/supplier-client/models/catalog'
const MIB = 1024 * 1024
const ROW_KEYS = ['name', 'description', 'productCode', 'engineType', 'files', 'needsDownload', 'sizeMb', 'minVramMb',
  'localExists', 'loaded', 'prices', 'fit']

// A file of that size without writing its bytes.
function sparseFile(path, bytes) {
  mkdirSync(join(path, '..'), { recursive: true })
  const fd = openSync(path, 'w')
  ftruncateSync(fd, bytes)
  closeSync(fd)
}

function machineIdsSent(sim) {
  return sim.record().filter((e) => e.kind === 'http' && e.path === `/vmx${CATALOG}`).map((e) => e.query.machineId)
}

describe('list_model_catalog', () => {
  let sim
  let home
  let c
  let folders
  const list = async () => {
    const answer = await c.invoke('list_model_catalog')
    assert.equal(answer.ok, true, JSON.stringify(answer.value))
    return answer.value
  }
  const row = (rows, name) => rows.find((r) => r.name === name)

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-')) // outlives the restart below
    ;({ sim, client: c } = await startSimAndClient({ home, login: 'auth-file' }))
    const config = await c.invoke('get_config')
    folders = { models: config.value.modelsDir, engines: config.value.engineDir }
  })
  after(async () => {
    await c?.stop()
    await sim?.close()
    if (home) removeHome(home)
  })

  test('rows carry exactly the 12 keys in order, in catalog order', async () => {
    const rows = await list()
    const catalog = await simControl(sim, '/catalog')
    assert.deepEqual(rows.map((r) => r.name), catalog.map((e) => e.modelName))
    for (const r of rows) {
      assert.deepEqual(Object.keys(r), ROW_KEYS, r.name)
      for (const f of r.files) assert.deepEqual(Object.keys(f), ['role', 'filename', 'downloadUrl', 'sizeMb'])
      assert.equal(r.loaded, false)
      assert.equal(r.localExists, false, r.name)
    }
    const chat = row(rows, 'sim-chat-q4')
    assert.equal(chat.sizeMb, 6)
    assert.equal(chat.minVramMb, 1024)
    assert.deepEqual(Object.keys(chat.prices[0]),
      ['productCode', 'billingUnit', 'billingUnitDisplayName', 'inputPrice', 'outputPrice'])
    assert.deepEqual(Object.keys(chat.fit), ['verdict', 'singleStreamTokS', 'reasonUser', 'reasonTech'])
    assert.equal(row(rows, 'sim-tts').minVramMb, null)
  })

  test('a model becomes present once its files lie in the models folder', async () => {
    sparseFile(join(folders.models, 'sim-image.gguf'), 2 * MIB + 5)
    let image = row(await list(), 'sim-image')
    assert.equal(image.localExists, false, 'the vae, text encoder and LoRA files are still missing')
    assert.deepEqual(image.files.map((f) => f.sizeMb), [2, 1, 1, 0])

    // At the catalog's sizes: a file of another size is not the file.
    const sizes = Object.fromEntries((await simControl(sim, '/catalog')).find((e) => e.modelName === 'sim-image')
      .files.map((f) => [f.filename, f.fileSizeBytes]))
    for (const name of ['sim-image.gguf', 'sim-image-vae.gguf', 'sim-image-text-encoder.gguf']) {
      sparseFile(join(folders.models, name), sizes[name])
    }
    sparseFile(join(folders.models, 'sim-image-ink-style.safetensors'), sizes['sim-image-ink-style.safetensors'] + 1)
    assert.equal(row(await list(), 'sim-image').localExists, false, 'a file of another size than the catalog\'s')
    sparseFile(join(folders.models, 'sim-image-ink-style.safetensors'), sizes['sim-image-ink-style.safetensors'])
    sparseFile(join(folders.models, 'sim-chat-q4.gguf.part'), 3 * MIB)
    const rows = await list()
    image = row(rows, 'sim-image')
    assert.equal(image.localExists, true)
    assert.equal(image.sizeMb, 4, 'whole MiB of each file on disk, summed')
    assert.deepEqual(image.files.map((f) => f.sizeMb), [2, 1, 1, 0])
    assert.equal(row(rows, 'sim-chat-q4').localExists, false, 'a partial file is not the model')
  })

  test('the main file also counts under the model name with ".gguf"', async () => {
    const catalog = await simControl(sim, '/catalog')
    const chat = structuredClone(catalog.find((e) => e.modelName === 'sim-chat-q4'))
    chat.files[0].filename = 'sim-chat-q4-Q4_K_M.gguf'
    const projector = { ...chat.files[0], role: 'projector', filename: 'mmproj-sim-chat-q4.gguf', fileSizeBytes: 3 * MIB }
    const withProjector = { ...chat, modelName: 'sim-chat-mm', files: [chat.files[0], projector] }
    await simControl(sim, '/script', { endpoint: CATALOG, replies: [{ data: [chat] }, { data: [chat, withProjector] }] })
    let rows = await list()
    assert.equal(rows[0].localExists, false)

    sparseFile(join(folders.models, 'sim-chat-q4.gguf'), 7 * MIB + 3)
    sparseFile(join(folders.models, 'sim-chat-mm.gguf'), 4 * MIB)
    rows = await list()
    assert.equal(rows[0].localExists, true)
    assert.equal(rows[0].sizeMb, 7)
    assert.equal(rows[0].files[0].filename, 'sim-chat-q4-Q4_K_M.gguf')
    assert.equal(rows[0].files[0].sizeMb, 7)
    // Only the main file has a second name: the missing projector keeps the other model out.
    assert.equal(rows[1].localExists, false)
    assert.deepEqual(rows[1].files.map((f) => f.sizeMb), [4, 3])
  })

  test('a model that comes with its engine is present once the program is installed', async () => {
    assert.equal(row(await list(), 'sim-ocr').localExists, false)
    // A folder where the program belongs does not count.
    mkdirSync(join(folders.engines, 'rapidocr', 'python', 'bin', 'python3'), { recursive: true })
    assert.equal(row(await list(), 'sim-ocr').localExists, false)
    sparseFile(join(folders.engines, 'sd_cpp', 'sd-cli'), 10)  // another kind's program
    sparseFile(join(folders.engines, 'rapidocr', 'python', 'bin', 'python'), 10)
    assert.equal(row(await list(), 'sim-ocr').localExists, false)

    const ocrHome = join(folders.engines, 'rapidocr', 'python', 'bin')
    rmSync(join(ocrHome, 'python3'), { recursive: true })
    sparseFile(join(ocrHome, 'python3'), 10)
    const ocr = row(await list(), 'sim-ocr')
    assert.equal(ocr.localExists, true)
    assert.equal(ocr.sizeMb, 0, 'no model files of its own')
    assert.deepEqual(ocr.files, [])
  })

  test('one malformed entry fails the whole catalog; an empty reply lists nothing', async () => {
    const catalog = await simControl(sim, '/catalog')
    const broken = structuredClone(catalog)
    delete broken[2].prices[0].outputPrice
    const cases = [
      [{ data: broken }, '响应解析失败: error decoding response body'],
      [{ code: 50000, data: [{ modelName: 5 }] }, '响应解析失败: error decoding response body'],
      [{ code: 50000 }, '获取模型目录失败'],
      [{ code: 50000, message: '' }, ''],
    ]
    for (const [reply, text] of cases) {
      await simControl(sim, '/script', { endpoint: CATALOG, replies: [reply] })
      const { ok, value } = await c.invoke('list_model_catalog')
      assert.deepEqual({ ok, value }, { ok: false, value: { message: text } }, JSON.stringify(reply).slice(0, 80))
    }
    for (const reply of [{ code: 0, data: null }, { data: [] }]) {
      await simControl(sim, '/script', { endpoint: CATALOG, replies: [reply] })
      assert.deepEqual(await list(), [])
    }
    assert.equal((await list()).length, catalog.length, 'the next reply is the simulator\'s own again')
  })

  test('the catalog query names this machine by a stable keyed id, never the raw one', async () => {
    await list()
    const firstRun = machineIdsSent(sim)
    assert.ok(firstRun.length > 0)
    for (const id of firstRun) assert.match(id, /^[0-9a-f]{32}$/)
    assert.equal(new Set(firstRun).size, 1)

    await c.stop()
    ;({ client: c } = await startSimAndClient({ sim, home }))
    await list()
    const ids = machineIdsSent(sim)
    assert.equal(new Set(ids).size, 1, 'the same id after a restart')

    for (const file of ['/etc/machine-id', '/var/lib/dbus/machine-id']) {
      if (!existsSync(file)) continue
      const raw = readFileSync(file, 'utf8').trim()
      assert.notEqual(ids[0], raw)
      assert.ok(!ids[0].includes(raw) && !raw.includes(ids[0]))
    }
  })
  test('a catalog too big for one answer fails that command; the page stays connected', async () => {
    await simControl(sim, '/catalog', { 'sim-chat-q4': { description: 'x'.repeat(30 * 1000 * 1000) } })
    try {
      const closed = new Promise((r) => c.bridge.socket.once('close', r)).then(() => 'closed')
      const answer = await Promise.race([c.invoke('list_model_catalog').catch((e) => e.message), closed])
      assert.equal(answer.ok, false, JSON.stringify(answer))
      assert.match(answer.value, /^应答过大（\d+ 字节，上限 16777216 字节），未送达页面$/)
    } finally {
      await simControl(sim, '/catalog', { 'sim-chat-q4': { description: null } })
    }
    assert.equal((await c.invoke('get_app_version')).ok, true)
    assert.ok((await list()).length > 0)
  })
})
