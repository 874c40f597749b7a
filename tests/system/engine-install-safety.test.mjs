// Engine installs that must not hurt what is there: a package that unpacks far
// beyond its size, packages that fail half-way, reinstalls and updates whose
// new program is missing or broken, a reinstall under a model that serves,
// a folder of the user's own chosen as the engine folder, the user's files in
// the llama folder through updates and a swap cut by a kill, and a reinstall
// on a disk that fills. The working engine stays until a new one has passed
// its self test, no scratch folder is left behind, and failures are told in
// the user's words.
import { test, describe, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import {
  cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statfsSync, symlinkSync,
  writeFileSync,
} from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { BOMB_ENTRY, ENGINES } from '../../tools/platform-sim/lib/packages.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { call, downloadModel, loadModel, sendTasks, simControl, smsLogin, waitAnswered, waitJoined } from '../../tools/demo/road.mjs'
import { setLlamaKnobs } from './lib/fake-engine-files.mjs'
import { processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'

const LLAMA = ENGINES.llama_cpp
const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex')

describe('engine installs that fail', () => {
  let sim
  let c
  let root

  const invoke = async (name, args) => c.invoke(name, args)
  const scratchFolders = () => readdirSync(root).filter((n) => n.startsWith('_extract_tmp_'))
  const llamaRow = async () => (await invoke('get_engine_statuses')).value.find((r) => r.engineType === 'llama_cpp')
  const offerLlama = (settings) => simControl(sim, '/packages', {
    engineType: 'llama_cpp', variant: 'good', format: LLAMA.format, layout: LLAMA.layout, buildNo: LLAMA.buildNo,
    version: LLAMA.version, ...settings,
  })

  before(async () => {
    ;({ sim, client: c } = await startSimAndClient({ timeScale: 0.05, login: 'auth-file' }))
    root = (await invoke('get_config')).value.engineDir
  })
  after(async () => {
    await c?.stop()
    await sim?.close()
  })
  beforeEach(async () => { await offerLlama({}) })

  test('a package that unpacks far beyond its size is refused and leaves nothing behind', async () => {
    await offerLlama({ variant: 'zip-bomb', buildNo: 5100 })
    sim.state.packages.prebuild() // packing 200 MiB takes seconds: not inside the client's policy request
    const answer = await invoke('download_engine', { engineType: 'llama_cpp' })
    assert.equal(answer.ok, false, 'the bomb does not install')
    assert.match(answer.value.message, /解压后超过/)
    assert.deepEqual(scratchFolders(), [])
    assert.equal(existsSync(join(root, 'llama', BOMB_ENTRY.name)), false)
    assert.equal((await llamaRow()).installed, false)
  })

  test('a package refused half-way leaves no scratch folder', async () => {
    await offerLlama({ variant: 'zip-slip', buildNo: 5101 })
    const answer = await invoke('download_engine', { engineType: 'llama_cpp' })
    assert.equal(answer.ok, false)
    assert.deepEqual(scratchFolders(), [])
  })

  test('a broken reinstall or update keeps the working engine and its record; a good one keeps the folder\'s other files', async () => {
    assert.equal((await invoke('download_engine', { engineType: 'llama_cpp' })).ok, true)
    const exe = join(root, 'llama', 'llama-server')
    const working = sha256(exe)
    const stillWorks = () => {
      assert.equal(sha256(exe), working, 'the old program is in place')
      assert.equal(spawnSync(exe, ['--version'], { stdio: 'ignore' }).status, 0, 'and it runs')
    }

    await offerLlama({ variant: 'missing-exe', buildNo: 5001 })
    const reinstall = await invoke('download_engine', { engineType: 'llama_cpp' })
    assert.equal(reinstall.ok, false, 'a package without its program does not install over the old one')
    assert.equal(reinstall.value.message, '包内未找到 llama-server，请检查包内容')
    stillWorks()
    assert.deepEqual([(await llamaRow()).installed, (await llamaRow()).buildNo], [true, LLAMA.buildNo])

    await offerLlama({ variant: 'failing-exe', buildNo: 5002 })
    const update = await invoke('update_engine', { engineType: 'llama_cpp' })
    assert.equal(update.ok, false)
    assert.equal(update.value.message, '引擎升级自检失败')
    stillWorks()
    assert.deepEqual([(await llamaRow()).installed, (await llamaRow()).buildNo], [true, LLAMA.buildNo])
    assert.deepEqual(scratchFolders(), [])

    // What the folder holds beside the package stays; a package file gone missing comes back.
    writeFileSync(join(root, 'llama', 'libextra-from-old-build.so'), 'old')
    writeFileSync(join(root, 'llama', 'my-notes.txt'), 'mine')
    rmSync(join(root, 'llama', 'README-sim.txt'))
    await offerLlama({ buildNo: 5003 })
    assert.equal((await invoke('download_engine', { engineType: 'llama_cpp' })).ok, true)
    assert.equal(readFileSync(join(root, 'llama', 'libextra-from-old-build.so'), 'utf8'), 'old')
    assert.equal(readFileSync(join(root, 'llama', 'my-notes.txt'), 'utf8'), 'mine')
    assert.ok(existsSync(join(root, 'llama', 'README-sim.txt')), 'the missing package file is added')
    stillWorks()
    assert.equal((await llamaRow()).buildNo, 5003)
    assert.deepEqual(scratchFolders(), [])
  })

  test('a damaged package and a full disk are told in plain Chinese, the library\'s words in the log; the engine stays', async () => {
    assert.equal((await invoke('download_engine', { engineType: 'llama_cpp' })).ok, true)
    const exe = join(root, 'llama', 'llama-server')
    const working = sha256(exe)
    const logText = () => readFileSync(c.paths.log, 'utf8')
    const damaged = '引擎包已损坏，无法解压，请重新安装'
    for (const [engineType, buildNo] of [['llama_cpp', 5201], ['crispasr_cpp', 5202]]) {
      const e = ENGINES[engineType]
      await simControl(sim, '/packages', { engineType, variant: 'truncated', format: e.format, layout: e.layout, buildNo, version: e.version })
      for (const command of ['download_engine', 'update_engine']) {
        const logStart = logText().length
        const answer = await invoke(command, { engineType })
        assert.equal(answer.ok, false, `${command} ${engineType}`)
        assert.equal(answer.value.message, damaged, `${command} ${engineType}`)
        assert.match(logText().slice(logStart), /引擎包已损坏.*[A-Za-z]{4,}/, 'the library\'s own words are logged')
      }
      await simControl(sim, '/packages', { engineType, variant: 'good', buildNo: e.buildNo })
    }
    assert.equal(sha256(exe), working)

    // The partial file stands on a device that is always full.
    await offerLlama({ buildNo: 5203 })
    const file = (await simControl(sim, '/packages')).find((p) => p.engineType === 'llama_cpp').policy.packages[0]
    const partial = join(root, `llama_cpp.${file.fileName}.part`)
    symlinkSync('/dev/full', partial)
    writeFileSync(`${partial}.url`, file.downloadUrl)
    try {
      const logStart = logText().length
      const answer = await invoke('download_engine', { engineType: 'llama_cpp' })
      assert.equal(answer.ok, false)
      assert.equal(answer.value.message, '磁盘空间不足，请清理磁盘空间后重试')
      assert.match(logText().slice(logStart), /No space left on device/)
    } finally {
      rmSync(partial, { force: true })
      rmSync(`${partial}.url`, { force: true })
      rmSync(`${partial}.validators`, { force: true })
    }
    assert.equal(sha256(exe), working)
    assert.deepEqual(scratchFolders(), [])
  })

  test('a reinstall of a kind whose model serves is refused; its streaming tasks all succeed on the same engine', async () => {
    await smsLogin(c) // the node token comes with an SMS login
    assert.equal((await invoke('download_engine', { engineType: 'llama_cpp' })).ok, true)
    const { row } = await downloadModel(c, 'sim-chat-q4')
    await loadModel(c, row)
    await waitJoined(c, sim, row.name)
    const enginePid = () => processesUnder(c.paths.home).find((p) => p.exe.endsWith('/llama/llama-server'))?.pid
    const pid = enginePid()
    assert.ok(pid)
    setLlamaKnobs(c.paths, { token_delay_ms: 30 })
    try {
      const { inferenceIds } = await sendTasks(sim, { count: 20, model: row.name })
      const streaming = () => sim.record().some((e) => e.kind === 'ws-in' && e.frame?.type === 'token_stream')
      for (let i = 0; i < 100 && !streaming(); i++) await new Promise((r) => setTimeout(r, 50))
      assert.ok(streaming(), 'the tasks stream')
      for (const command of ['download_engine', 'update_engine', 'delete_engine']) {
        const answer = await invoke(command, { engineType: 'llama_cpp' })
        assert.equal(answer.ok, false, command)
        assert.equal(answer.value.message, '该引擎有模型正在运行，请先卸载对应模型', command)
      }
      await waitAnswered(sim, inferenceIds)
      const results = sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result' && inferenceIds.includes(e.frame.inferenceId))
      assert.deepEqual(results.filter((e) => !e.frame.success).map((e) => e.frame.errorMessage), [], 'no task fails')
      assert.equal(enginePid(), pid, 'the same engine process')
    } finally {
      setLlamaKnobs(c.paths, {})
      await call(c, 'unload_model', { modelName: 'sim-chat-q4' })
    }
  })
})

describe('a folder of the user\'s own as the engine folder', () => {
  let sim
  let home
  before(async () => {
    sim = await startSimulator({ port: 0 })
    home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-own-engines-'))
  })
  after(async () => {
    await sim?.close()
    if (home) rmSync(home, { recursive: true, force: true })
  })

  test('its llama build, libraries and archives stay where they are, unchanged, through two restarts and a llama install', async () => {
    const folder = join(home, 'my-llama-build')
    mkdirSync(folder)
    const own = {
      'llama-server': '#!/bin/sh\necho my own build\n',
      'libllama.so': 'my libllama',
      'libggml-base.so': 'my libggml',
      'README.md': 'how I built it',
      'backup-b4000.zip': 'PK my backup',
      'sources.tar.gz': 'my sources',
      'old.tgz': 'older sources',
    }
    for (const [name, text] of Object.entries(own)) writeFileSync(join(folder, name), text)
    const unchanged = () => {
      assert.deepEqual(readdirSync(folder).filter((n) => n in own).sort(), Object.keys(own).sort())
      for (const [name, text] of Object.entries(own)) assert.equal(readFileSync(join(folder, name), 'utf8'), text, name)
    }
    const start = () => startSimAndClient({ sim, home, login: 'auth-file' }).then((r) => r.client)

    let c = await start()
    try {
      const { modelsDir } = (await c.invoke('get_config')).value
      assert.equal((await c.invoke('save_config_cmd', { modelsDir, engineDir: folder })).ok, true)
      for (let restart = 1; restart <= 2; restart++) {
        await c.stop()
        c = await start()
        assert.equal((await c.invoke('get_config')).value.engineDir, folder)
        unchanged()
      }
      const installed = await c.invoke('download_engine', { engineType: 'llama_cpp' })
      assert.equal(installed.ok, true, JSON.stringify(installed.value))
      assert.equal(installed.value, join(folder, 'llama', 'llama-server'))
      unchanged()
      await c.stop()
      c = await start()
      unchanged()
    } finally {
      await c.stop()
    }
  })
})

// Every road that replaces the llama folder keeps what the package did not
// bring: the update, the check's upgrade, and a swap cut between its two
// renames by a kill, undone at the next start.
describe('the user\'s files in the llama folder', () => {
  let sim
  let c
  let home
  let root
  const mine = { 'my-notes.txt': 'mine', 'libmine.so': 'my library', 'tools/helper.txt': 'my helper' }
  const llamaDir = () => join(root, 'llama')
  const putMine = () => {
    mkdirSync(join(llamaDir(), 'tools'), { recursive: true })
    for (const [name, text] of Object.entries(mine)) writeFileSync(join(llamaDir(), name), text)
  }
  const assertMine = (what) => {
    for (const [name, text] of Object.entries(mine)) {
      assert.equal(existsSync(join(llamaDir(), name)) && readFileSync(join(llamaDir(), name), 'utf8'), text, `${what}: ${name}`)
    }
  }
  const offerLlama = (settings) => simControl(sim, '/packages', {
    engineType: 'llama_cpp', variant: 'good', format: LLAMA.format, layout: LLAMA.layout, buildNo: LLAMA.buildNo,
    version: LLAMA.version, ...settings,
  })
  const llamaRow = async () => (await c.invoke('get_engine_statuses')).value.find((r) => r.engineType === 'llama_cpp')
  const start = async () => {
    ;({ client: c } = await startSimAndClient({ sim, home, login: true, timeScale: 0.05 }))
    root = (await c.invoke('get_config')).value.engineDir
  }
  // A load of the chat model serves a task, then the model is unloaded.
  const serves = async (what) => {
    const { row } = await downloadModel(c, 'sim-chat-q4')
    await loadModel(c, row)
    try {
      await waitJoined(c, sim, row.name)
      const { inferenceIds } = await sendTasks(sim, { count: 1, model: row.name })
      await waitAnswered(sim, inferenceIds)
      const results = sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result' && inferenceIds.includes(e.frame.inferenceId))
      assert.deepEqual(results.map((e) => e.frame.success), [true], `${what}: the task is served`)
    } finally {
      await call(c, 'unload_model', { modelName: row.name })
    }
  }

  before(async () => {
    sim = await startSimulator({ port: 0 })
    home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-llama-files-'))
    await start()
  })
  after(async () => {
    await c?.stop()
    await sim?.close()
    if (home) rmSync(home, { recursive: true, force: true })
  })

  test('update_engine and the upgrade check keep them; the new engine serves', async () => {
    await offerLlama({})
    assert.equal((await c.invoke('download_engine', { engineType: 'llama_cpp' })).ok, true)
    putMine()
    await offerLlama({ buildNo: 5301 })
    const updated = await c.invoke('update_engine', { engineType: 'llama_cpp' })
    assert.equal(updated.ok, true, JSON.stringify(updated.value))
    assert.equal((await llamaRow()).buildNo, 5301)
    assertMine('update_engine')

    await offerLlama({ buildNo: 5302 })
    const since = c.bridge.events.length
    assert.equal((await c.invoke('check_engine_update')).ok, true)
    assert.equal(c.bridge.events.slice(since).filter((e) => e.name === 'engine-upgraded').length, 1)
    assert.equal((await llamaRow()).buildNo, 5302)
    assertMine('the upgrade check')
    await serves('after the upgrades')
  })

  test('a swap cut between its two renames is undone at the next start; the next install keeps them', async () => {
    await offerLlama({ buildNo: 5302 })
    assert.equal((await llamaRow()).installed, true)
    putMine()
    await c.stop()
    // As a kill -9 after the first rename leaves it: the old folder aside in
    // the scratch folder beside the staged new one, no llama folder.
    const scratch = join(root, '_extract_tmp_llama_cpp')
    mkdirSync(scratch, { recursive: true })
    cpSync(llamaDir(), join(scratch, '_staged_llama'), { recursive: true })
    renameSync(llamaDir(), join(scratch, '_previous_llama'))

    await start()
    const row = await llamaRow()
    assert.deepEqual([row.installed, row.buildNo], [true, 5302], 'llama is installed as its record says')
    assertMine('the restart')
    await serves('after the restart')

    await offerLlama({ buildNo: 5303 })
    assert.equal((await c.invoke('download_engine', { engineType: 'llama_cpp' })).ok, true)
    assertMine('the next install')
    assert.equal(existsSync(scratch), false)
  })
})

// A reinstall that fails on a full disk leaves nothing of its download in the
// engine root: the space is as it was.
describe('an engine root on a disk that fills', () => {
  let sim
  let c
  let mount
  before(async () => {
    ;({ sim, client: c } = await startSimAndClient({ timeScale: 0.05, login: 'auth-file' }))
    mount = join(c.paths.home, 'small-engines')
    mkdirSync(mount)
    if (spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=64m,mode=0755', 'tmpfs', mount], { stdio: 'ignore' }).status !== 0) mount = null
  })
  after(async () => {
    if (mount) spawnSync('umount', ['-l', mount], { stdio: 'ignore' })
    await c?.stop()
    await sim?.close()
  })

  test('a failed reinstall leaves the free space as it was', async (t) => {
    if (!mount) return t.skip('no tmpfs can be mounted here')
    const { modelsDir } = (await c.invoke('get_config')).value
    assert.equal((await c.invoke('save_config_cmd', { modelsDir, engineDir: mount })).ok, true)
    assert.equal((await c.invoke('download_engine', { engineType: 'llama_cpp' })).ok, true)
    const free = () => {
      const s = statfsSync(mount)
      return s.bavail * s.bsize
    }
    // Room for less than the package: its download fills the disk.
    const filler = join(mount, 'filler.bin')
    writeFileSync(filler, Buffer.alloc(Math.max(0, free() - 256 * 1024)))
    const before = free()
    const answer = await c.invoke('download_engine', { engineType: 'llama_cpp' })
    assert.equal(answer.ok, false)
    assert.equal(answer.value.message, '磁盘空间不足，请清理磁盘空间后重试')
    assert.equal(free(), before, `left in the root: ${readdirSync(mount).join(', ')}`)
    rmSync(filler)
    assert.equal((await c.invoke('download_engine', { engineType: 'llama_cpp' })).ok, true, 'installs once space is freed')
  })
})
