// Engine installs that must not hurt what is there: a package that unpacks far
// beyond its size, packages that fail half-way, and reinstalls and updates
// whose new program is missing or broken. The working engine stays until a
// new one has passed its self test, and no scratch folder is left behind.
import { test, describe, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { BOMB_ENTRY, ENGINES } from '../../tools/platform-sim/lib/packages.mjs'
import { simControl } from '../../tools/demo/road.mjs'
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

  test('a broken reinstall or update keeps the working engine and its record; a good one replaces the folder whole', async () => {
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

    writeFileSync(join(root, 'llama', 'stale-from-old-build.so'), 'old')
    await offerLlama({ buildNo: 5003 })
    assert.equal((await invoke('download_engine', { engineType: 'llama_cpp' })).ok, true)
    assert.equal(existsSync(join(root, 'llama', 'stale-from-old-build.so')), false, 'no file of the old build is left')
    stillWorks()
    assert.equal((await llamaRow()).buildNo, 5003)
    assert.deepEqual(scratchFolders(), [])
  })
})
