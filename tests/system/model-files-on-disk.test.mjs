// The model files on disk stay sound whoever names them: two catalog rows
// that share one file (a shared VAE or projector) downloaded at once, two
// clients in one home, a delete under another model's name while a loaded
// model uses the file, a file whose size is not the catalog's (also while the
// catalog cannot be read), a partial file longer than the server's file,
// links planted in the models folder (by the owner's mistake or by another
// account writing a shared folder), and a disk that fills.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import {
  chmodSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, truncateSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient } from './lib/client.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { call, installEngine, loadModel, simControl, waitJoined } from '../../tools/demo/road.mjs'
import { createIntruder, intruderSkip } from './lib/intruder.mjs'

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
const isLink = (path) => {
  try {
    return lstatSync(path).isSymbolicLink()
  } catch {
    return false
  }
}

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

// The models folder may be shared: a link under a name the download writes or
// locks is never followed, and nothing outside the folder is written.
describe('links planted in the models folder', () => {
  let c
  before(async () => {
    await simControl(sim, '/reset', {})
    ;({ client: c } = await startSimAndClient({ sim }))
  })
  after(async () => {
    await c?.stop()
  })

  test('the partial, lock and sidecar as links outside: the outside files stay, the model ends real', async () => {
    const { info, arg } = await chatArg()
    const dir = modelsDir(c)
    mkdirSync(dir, { recursive: true })
    const target = join(dir, CHAT.file)
    const outside = join(c.paths.home, 'outside')
    mkdirSync(outside, { recursive: true })
    const owned = { part: 'seven b', meta: '{"mine":true}' }
    writeFileSync(join(outside, 'part.txt'), owned.part)
    writeFileSync(join(outside, 'meta.json'), owned.meta)
    symlinkSync(join(outside, 'part.txt'), `${target}.part`)
    symlinkSync(join(outside, 'meta.json'), `${target}.download.json`)
    symlinkSync(join(outside, 'lock-made-by-the-client'), `${target}.download.lock`)

    const fetched = await download(c, CHAT.model, [arg])
    assert.equal(fetched.ok, true, JSON.stringify(fetched.value))
    assert.equal(readFileSync(join(outside, 'part.txt'), 'utf8'), owned.part, 'the partial link was followed')
    assert.equal(readFileSync(join(outside, 'meta.json'), 'utf8'), owned.meta, 'the sidecar link was followed')
    assert.equal(existsSync(join(outside, 'lock-made-by-the-client')), false, 'the lock link was followed')
    assert.equal(lstatSync(target).isFile(), true, 'the model file is a file of its own, not a link')
    assert.equal(sha256(target), info.sha256)
    for (const suffix of ['.part', '.download.json', '.download.lock']) {
      assert.equal(existsSync(`${target}${suffix}`) || isLink(`${target}${suffix}`), false, `${suffix} left`)
    }
  })

  test('a link under the model\'s own name is not taken as the downloaded file', async () => {
    const { info, arg } = await chatArg()
    const target = join(modelsDir(c), CHAT.file)
    const outside = join(c.paths.home, 'outside-model.gguf')
    // The server's own bytes: only the link makes it wrong.
    writeFileSync(outside, readFileSync(target))
    rmSync(target)
    symlinkSync(outside, target)
    const fetched = await download(c, CHAT.model, [arg])
    assert.equal(fetched.ok, true, JSON.stringify(fetched.value))
    assert.equal(lstatSync(target).isFile(), true, 'answered done with a link as the model')
    assert.equal(sha256(target), info.sha256)
    assert.equal(sha256(outside), info.sha256, 'the outside file is untouched')
  })
})

// A file cut short while the catalog cannot be read: the sizes of the last
// catalog read still tell it from the whole file.
describe('a cut model file while the catalog fails', () => {
  let c
  before(async () => {
    await simControl(sim, '/reset', {})
    ;({ client: c } = await startSimAndClient({ sim, login: true }))
  })
  after(async () => {
    await c?.stop()
  })

  const cases = [
    { what: 'a 500', reply: { status: 500 }, cut: 1000 },
    { what: 'a 503', reply: { status: 503 }, cut: 4096 },
    { what: 'a dropped connection', reply: { drop: true }, cut: 1000 },
  ]
  for (const { what, reply, cut } of cases) {
    test(`cut to ${cut} bytes, the catalog answering ${what}: fetched again, never done`, async () => {
      const { info, arg } = await chatArg()
      const target = join(modelsDir(c), CHAT.file)
      assert.equal((await download(c, CHAT.model, [arg])).ok, true)
      await catalogRow(c, CHAT.model) // the page's read of the catalog
      truncateSync(target, cut)
      await simControl(sim, '/script', { endpoint: '/supplier-client/models/catalog', replies: [reply] })

      const since = await recordLength()
      const fetched = await download(c, CHAT.model, [arg])
      assert.deepEqual(await simControl(sim, '/script'), {}, 'the catalog was asked and failed')
      assert.equal(fetched.ok, true, JSON.stringify(fetched.value))
      assert.equal((await fileGets(CHAT.file, since)).length, 1, 'the file was fetched again')
      assert.equal(sha256(target), info.sha256)
    })
  }
})

// A full disk: the failure is shown as the failure it is, and a resume after
// space was freed ends with the server's bytes.
describe('a download on a file system that fills', () => {
  let c
  let mount
  before(async (t) => {
    await simControl(sim, '/reset', {})
    ;({ client: c } = await startSimAndClient({ sim }))
    mount = join(c.paths.home, 'small-models')
    mkdirSync(mount)
    if (spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=2m,mode=0755', 'tmpfs', mount], { stdio: 'ignore' }).status !== 0) mount = null
  })
  after(async () => {
    if (mount) spawnSync('umount', ['-l', mount], { stdio: 'ignore' })
    await c?.stop()
  })

  test('shows "failed" with the error, and resumes after space is freed', async (t) => {
    if (!mount) return t.skip('no tmpfs can be mounted here')
    const { info, arg } = await chatArg()
    const { engineDir } = (await c.invoke('get_config')).value
    assert.equal((await c.invoke('save_config_cmd', { modelsDir: mount, engineDir })).ok, true)
    const failed = await download(c, CHAT.model, [arg])
    assert.equal(failed.ok, false)
    // The file or its sidecar, whichever meets the full disk first.
    assert.match(failed.value.message, /^写入(模型文件|下载元信息)失败: No space left on device$/)
    const state = await c.invoke('get_model_download_state', { modelName: CHAT.model })
    assert.deepEqual(state.value.map((e) => [e.stage, e.message, e.canResume]),
      [['failed', failed.value.message, false]], 'shown as a pause the user made')

    assert.equal(spawnSync('mount', ['-o', 'remount,size=32m', mount]).status, 0)
    const resumed = await c.invoke('resume_model_download', { modelName: CHAT.model })
    assert.equal(resumed.ok, true, JSON.stringify(resumed.value))
    assert.equal(sha256(join(mount, CHAT.file)), info.sha256)
    assert.deepEqual((await c.invoke('get_model_download_state', {})).value, [])
  })
})

// A models folder that another account may write (0777): its links are not
// followed, nothing outside the folder changes, and a file it plants of
// another size than the catalog's gets no engine started on it.
describe('a models folder that another account writes', { skip: intruderSkip }, () => {
  let c
  let intruder
  let shared
  before(async () => {
    await simControl(sim, '/reset', {})
    ;({ client: c } = await startSimAndClient({ sim, login: true }))
    intruder = createIntruder()
    shared = join(intruder.dir, 'models')
    mkdirSync(shared)
    chmodSync(shared, 0o777)
    const { engineDir } = (await c.invoke('get_config')).value
    assert.equal((await c.invoke('save_config_cmd', { modelsDir: shared, engineDir })).ok, true)
  })
  after(async () => {
    await c?.stop()
    intruder?.remove()
  })

  test('its links into the owner\'s home are not followed', async () => {
    const { info, arg } = await chatArg()
    const target = join(shared, CHAT.file)
    const owner = join(c.paths.home, 'owner-notes.txt')
    writeFileSync(owner, 'the owner\'s own notes')
    const ownerLock = join(c.paths.home, 'owner-lock')
    for (const [suffix, to] of [['.part', owner], ['.download.json', owner], ['.download.lock', ownerLock]]) {
      const made = await intruder.run('ln', ['-s', to, `${target}${suffix}`])
      assert.equal(made.code, 0, made.stderr)
    }
    const fetched = await download(c, CHAT.model, [arg])
    assert.equal(readFileSync(owner, 'utf8'), 'the owner\'s own notes', 'the owner\'s file was written')
    assert.equal(existsSync(ownerLock), false, 'a file was made outside the models folder')
    if (fetched.ok) {
      assert.equal(lstatSync(target).isFile(), true, 'answered success with a link as the model')
      assert.equal(sha256(target), info.sha256)
    }
  })

  test('a model file it plants of another size gets no engine started on it', async () => {
    const { info, arg } = await chatArg()
    const target = join(shared, CHAT.file)
    rmSync(target, { force: true })
    assert.equal((await download(c, CHAT.model, [arg])).ok, true)
    await installEngine(c)
    await catalogRow(c, CHAT.model) // the page lists the catalog before it offers a load
    // The other account swaps a file of its own in under the model's name.
    const planted = join(shared, 'planted.tmp')
    assert.equal((await intruder.run('sh', ['-c', `head -c 4096 /dev/zero > '${planted}' && mv -f '${planted}' '${target}'`])).code, 0)
    const engineLog = join(c.paths.roaming, 'logs', 'llama-server.log')
    const load = await c.invoke('load_model', {
      modelName: CHAT.model, modelFiles: [{ filename: CHAT.file, role: 'main' }], engineType: 'llama_cpp',
    })
    assert.equal(load.ok, false, 'the planted file was loaded')
    assert.equal(load.value.message,
      `模型文件 ${CHAT.file} 与模型目录给出的大小不符（4096 / ${info.size} 字节），请重新下载该模型`)
    assert.equal(existsSync(engineLog), false, 'an engine was started on the planted file')
  })
})
