// Engine packages against the simulator, whose packages hold the fake engines:
// install with its progress events and records, the statuses, resumable
// downloads with their back-off, hostile and broken packages, the update
// check and the removal.
import { test, describe, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, lstatSync, readdirSync, readFileSync, realpathSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { ENGINES } from '../../tools/platform-sim/lib/packages.mjs'
import { simControl } from '../../tools/demo/road.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'

const POLICY = '/vmx/supplier-client/engine-package/policy'
const TIME_SCALE = 0.05
const STATUS_KEYS = ['engineType', 'displayName', 'installed', 'version', 'buildNo', 'latestVersion', 'latestBuildNo',
  'path', 'autoManaged', 'running']

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function waitFor(check, ms, what) {
  const deadline = Date.now() + ms
  for (;;) {
    if (check()) return
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

// Every path under a folder, relative to it.
function tree(dir, prefix = '') {
  if (!existsSync(dir)) return []
  const out = []
  for (const e of readdirSync(dir, { withFileTypes: true })) {
    const rel = join(prefix, e.name)
    out.push(rel)
    if (e.isDirectory() && !e.isSymbolicLink()) out.push(...tree(join(dir, e.name), rel))
  }
  return out
}

describe('engine packages', () => {
  let sim
  let c
  let root
  let config

  const invoke = async (name, args) => c.invoke(name, args)
  const readConfig = () => JSON.parse(readFileSync(c.paths.config, 'utf8'))
  const logText = () => (existsSync(c.paths.log) ? readFileSync(c.paths.log, 'utf8') : '')
  const progressSince = (since) => c.bridge.events.slice(since).filter((e) => e.name === 'download-progress').map((e) => e.payload)
  const packageOf = async (engineType) => (await simControl(sim, '/packages')).find((p) => p.engineType === engineType)
  const fileRequests = (name, since = 0) =>
    sim.record().slice(since).filter((e) => e.kind === 'http' && e.path === `/pkg/${name}`)

  before(async () => {
    ;({ sim, client: c } = await startSimAndClient({ timeScale: TIME_SCALE, login: 'auth-file' }))
    config = (await invoke('get_config')).value
    root = config.engineDir
  })
  after(async () => {
    await c?.stop()
    await sim?.close()
  })
  // Every package back to its normal build (a reset of the whole simulator would end the login).
  beforeEach(async () => {
    for (const [engineType, e] of Object.entries(ENGINES)) {
      await simControl(sim, '/packages', {
        engineType, variant: 'good', format: e.format, layout: e.layout, buildNo: e.buildNo, version: e.version,
        absent: false, emptyPackages: false,
      })
    }
  })

  test('download_engine installs llama-server with the stage events, the records and the statuses', async () => {
    const since = c.bridge.events.length
    const answer = await invoke('download_engine', { engineType: 'llama_cpp' })
    assert.equal(answer.ok, true, JSON.stringify(answer.value))
    const exe = join(root, 'llama', 'llama-server')
    assert.equal(answer.value, exe)
    assert.ok(statSync(exe).mode & 0o100, 'the program keeps its executable bit')

    const policyRequest = sim.record().find((e) => e.kind === 'http' && e.path === POLICY && e.query.engineType === 'llama_cpp')
    assert.deepEqual(policyRequest.query, { engineType: 'llama_cpp', platform: 'linux', arch: 'x64', backend: policyRequest.query.backend })
    const files = policyRequest.reply.data.packages
    const events = progressSince(since)
    for (const e of events) assert.equal(e.engineType, 'llama_cpp')
    assert.deepEqual(events[0], { engineType: 'llama_cpp', percent: 0, stage: 'detecting' })
    assert.deepEqual(events.at(-1), { engineType: 'llama_cpp', path: exe, percent: 100, stage: 'done' })
    const milestones = events.filter((e) => e.stage !== 'downloading').map((e) => `${e.stage} ${e.percent}`)
    assert.deepEqual(milestones, ['detecting 0', ...files.map(() => 'extracting 90'), 'extracting 95', 'done 100'])
    let file = 0
    for (const e of events.slice(1, -1)) {
      if (e.stage === 'extracting') {
        file += 1
        continue
      }
      const low = Math.floor((file * 88) / files.length)
      const high = Math.floor(((file + 1) * 88) / files.length)
      assert.ok(e.percent >= low && e.percent <= high, `${e.percent} within ${low}–${high}`)
    }
    assert.ok(events.some((e) => e.stage === 'downloading'), 'download progress is shown')

    const saved = readConfig()
    assert.deepEqual(saved.enginePackages.llama_cpp, { version: 'b5000', buildNo: 5000 })
    assert.equal(saved.engineVersion, 'b5000')
    assert.equal(saved.engineBuildNo, 5000)

    const statuses = await invoke('get_engine_statuses')
    assert.equal(statuses.ok, true)
    assert.equal(statuses.value.length, 5)
    for (const row of statuses.value) assert.deepEqual(Object.keys(row), STATUS_KEYS)
    assert.deepEqual(statuses.value.map((r) => r.engineType), ['llama_cpp', 'audio_cpp', 'rapidocr_onnx', 'crispasr_cpp', 'sd_cpp'])
    const llama = statuses.value[0]
    assert.deepEqual({ ...llama }, {
      engineType: 'llama_cpp', displayName: 'llama.cpp', installed: true, version: 'b5000', buildNo: 5000,
      latestVersion: 'b5000', latestBuildNo: 5000, path: exe, autoManaged: true, running: false,
    })
    const sd = statuses.value[4]
    assert.equal(sd.installed, false)
    assert.equal(sd.version, null)
    assert.equal(sd.latestBuildNo, 412)
    assert.equal(sd.path, join(root, 'sd_cpp', 'sd-cli'))

    // Package files go without the platform token and with the download user agent.
    assert.deepEqual(sim.violations(), [])
  })

  test('every kind installs from its default package layout', async () => {
    for (const [engineType, e] of Object.entries(ENGINES)) {
      const answer = await invoke('download_engine', { engineType })
      assert.equal(answer.ok, true, `${engineType}: ${JSON.stringify(answer.value)}`)
      assert.equal(answer.value, join(root, e.kindDir, e.exeName))
    }
    const rows = (await invoke('get_engine_statuses')).value
    assert.deepEqual(rows.map((r) => r.installed), [true, true, true, true, true])
    assert.deepEqual(rows.map((r) => r.buildNo), rows.map((r) => r.latestBuildNo))
  })

  test('a package cut in every attempt costs five attempts with growing waits, then resumes', async () => {
    // The llama package holds the real fake server: megabytes, so every cut leaves some behind.
    const pkg = await packageOf('llama_cpp')
    const name = pkg.policy.packages[0].fileName
    const since = sim.record().length
    await simControl(sim, '/files', { name, dropAfterBytes: 20000, everyAttempt: true })
    const failed = await invoke('download_engine', { engineType: 'llama_cpp' })
    assert.equal(failed.ok, false)

    const attempts = fileRequests(name, since)
    assert.equal(attempts.length, 5)
    assert.equal(attempts[0].headers.range, undefined)
    attempts.slice(1).forEach((a, i) => assert.equal(a.headers.range, `bytes=${20000 * (i + 1)}-`))
    const gaps = attempts.slice(1).map((a, i) => a.t - attempts[i].t)
    ;[2000, 4000, 8000, 16000].forEach((wait, i) => assert.ok(gaps[i] >= wait * TIME_SCALE - 20, `gap ${i + 1}: ${gaps}`))
    assert.ok(gaps[3] > gaps[0], `waits grow: ${gaps}`)
    const partial = join(root, `llama_cpp.${name}.part`)
    assert.equal(statSync(partial).size, 5 * 20000)
    assert.equal(readFileSync(`${partial}.url`, 'utf8'), pkg.policy.packages[0].downloadUrl)
    assert.match(logText(), /下载中断（第 5\/5 次，已下载 80000 字节）/)

    // A later run resumes from the partial file.
    await simControl(sim, '/files', { name, clear: true })
    const resumed = await invoke('download_engine', { engineType: 'llama_cpp' })
    assert.equal(resumed.ok, true, JSON.stringify(resumed.value))
    const later = fileRequests(name, since).slice(5)
    assert.equal(later.length, 1)
    assert.equal(later[0].headers.range, 'bytes=100000-')
    assert.equal(later[0].status, 206)
    assert.equal(existsSync(partial), false)
    assert.equal(existsSync(`${partial}.url`), false)

    // A partial file whose URL file names another URL is discarded.
    writeFileSync(partial, Buffer.alloc(30000, 1))
    writeFileSync(`${partial}.url`, 'http://127.0.0.1:9/pkg/older-build.zip')
    const fresh = await invoke('download_engine', { engineType: 'llama_cpp' })
    assert.equal(fresh.ok, true, JSON.stringify(fresh.value))
    const last = fileRequests(name).at(-1)
    assert.equal(last.headers.range, undefined)
    assert.equal(last.status, 200)
    assert.match(logText(), /断点归属 URL 已变，弃断点全量重下/)
  })

  describe('hostile and broken packages', () => {
    const outsidePaths = () => [
      join(root, 'velmorastic-sim-zip-slip.txt'),
      join(dirname(root), 'velmorastic-sim-zip-slip.txt'),
      '/tmp/velmorastic-sim-absolute-entry.txt',
      '/tmp/velmorastic-sim-through-symlink.txt',
    ]

    for (const [engineType, format] of [['llama_cpp', 'zip'], ['crispasr_cpp', 'tar.gz']]) {
      for (const variant of ['zip-slip', 'absolute', 'outside-symlink']) {
        test(`${variant} (${format}) writes nothing outside the engine root`, async () => {
          for (const p of outsidePaths()) rmSync(p, { force: true })
          await simControl(sim, '/packages', { engineType, variant, format })
          const answer = await invoke('download_engine', { engineType })
          if (format === 'zip') {
            assert.equal(answer.ok, false)
            assert.match(answer.value.message, /^引擎包含有指向包外的路径，已拒绝安装: /)
          } else {
            // tar passes over such entries.
            assert.equal(answer.ok, true, JSON.stringify(answer.value))
          }
          for (const p of outsidePaths()) assert.equal(existsSync(p), false, p)
          // No link under the root leads out of it.
          const realRoot = realpathSync(root)
          for (const rel of tree(root)) {
            const full = join(root, rel)
            if (!lstatSync(full).isSymbolicLink()) continue
            let real = null
            try { real = realpathSync(full) } catch { continue }
            assert.ok(real === realRoot || real.startsWith(`${realRoot}/`), `${rel} -> ${real}`)
          }
        })
      }
    }

    test('a package that does not match its announced sha256 is not unpacked', async () => {
      assert.equal((await invoke('delete_engine', { engineType: 'audio_cpp' })).ok, true)
      await simControl(sim, '/packages', { engineType: 'audio_cpp', variant: 'wrong-sha256' })
      const since = c.bridge.events.length
      const answer = await invoke('download_engine', { engineType: 'audio_cpp' })
      assert.equal(answer.ok, false)
      assert.match(answer.value.message, /^引擎包校验失败：.* 的 sha256 与平台公布的不一致$/)
      assert.deepEqual(progressSince(since).at(-1), { engineType: 'audio_cpp', message: answer.value.message, percent: -1, stage: 'error' })
      assert.equal(existsSync(join(root, 'audiocpp')), false)
      assert.deepEqual(tree(join(root, '_extract_tmp_audio_cpp')), [])
      assert.equal(progressSince(since).some((e) => e.stage === 'extracting'), false)
    })

    test('a self test that exits 3 fails the install, keeps the working engine with its record and logs the cause', async () => {
      const good = await invoke('download_engine', { engineType: 'sd_cpp' })
      assert.equal(good.ok, true, JSON.stringify(good.value))
      const record = readConfig().enginePackages.sd_cpp
      assert.ok(record)
      const program = readFileSync(good.value)
      await simControl(sim, '/packages', { engineType: 'sd_cpp', variant: 'failing-exe' })
      const answer = await invoke('download_engine', { engineType: 'sd_cpp' })
      assert.deepEqual(answer.value, { message: '引擎安装自检失败' })
      assert.deepEqual(readConfig().enginePackages.sd_cpp, record)
      assert.deepEqual(readFileSync(good.value), program, 'the tested program stays in place')
      assert.match(logText(), /引擎安装自检失败: llama-server --version 异常退出（code=Some\(3\)），安装可能损坏/)
    })

    test('a package without its program fails naming it', async () => {
      await simControl(sim, '/packages', { engineType: 'audio_cpp', variant: 'missing-exe' })
      const answer = await invoke('download_engine', { engineType: 'audio_cpp' })
      assert.deepEqual(answer.value, { message: '包内未找到 audiocpp_server，请检查包内容' })
    })
  })

  test('check_engine_update upgrades a kind whose build changed', async () => {
    assert.equal((await invoke('download_engine', { engineType: 'sd_cpp' })).ok, true)
    await simControl(sim, '/packages', { engineType: 'sd_cpp', buildNo: 413, version: 'master-413' })
    const since = c.bridge.events.length
    const checked = await invoke('check_engine_update')
    assert.deepEqual(checked, { ...checked, ok: true, value: null })
    const upgraded = c.bridge.events.slice(since).filter((e) => e.name === 'engine-upgraded')
    assert.equal(upgraded.length, 1)
    assert.deepEqual(Object.keys(upgraded[0].payload), ['buildNo', 'engineType', 'version'])
    assert.deepEqual(upgraded[0].payload, { buildNo: 413, engineType: 'sd_cpp', version: 'master-413' })
    assert.equal(progressSince(since).length, 0, 'an upgrade shows no download progress')
    assert.deepEqual(readConfig().enginePackages.sd_cpp, { version: 'master-413', buildNo: 413 })
    const row = (await invoke('get_engine_statuses')).value.find((r) => r.engineType === 'sd_cpp')
    assert.equal(row.buildNo, 413)
    assert.equal(row.installed, true)
    assert.match(logText(), /引擎 sd_cpp 自动升级: 412 → build_no=413 \(master-413\)/)

    // The same build again: nothing to do.
    const before = c.bridge.events.length
    assert.equal((await invoke('check_engine_update')).ok, true)
    assert.equal(c.bridge.events.slice(before).filter((e) => e.name === 'engine-upgraded').length, 0)
  })

  test('with an engine folder of the user\'s choice the check skips llama', async () => {
    const chosen = join(c.paths.home, 'my-engines')
    const saved = await invoke('save_config_cmd', { modelsDir: config.modelsDir, engineDir: chosen })
    assert.equal(saved.ok, true, JSON.stringify(saved.value))
    try {
      assert.equal((await invoke('check_engine_update')).ok, true)
      await waitFor(() => logText().includes('引擎目录为用户自选，跳过 llama 自动升级'), 2000, 'the skip line')
      const llama = (await invoke('get_engine_statuses')).value[0]
      assert.equal(llama.autoManaged, false)
      assert.equal(llama.path, join(chosen, 'llama', 'llama-server'))
    } finally {
      await invoke('save_config_cmd', { modelsDir: config.modelsDir, engineDir: root })
    }
  })

  test('delete_engine removes the folder and record and keeps partial downloads', async () => {
    assert.equal((await invoke('download_engine', { engineType: 'crispasr_cpp' })).ok, true)
    const partial = join(root, 'crispasr_cpp.other.tar.gz.part')
    writeFileSync(partial, 'partial bytes')
    writeFileSync(`${partial}.url`, 'https://cdn.example.com/other.tar.gz')

    const answer = await invoke('delete_engine', { engineType: 'crispasr_cpp' })
    assert.deepEqual({ ok: answer.ok, value: answer.value }, { ok: true, value: null })
    assert.equal(existsSync(join(root, 'crispasr')), false)
    assert.equal(readConfig().enginePackages.crispasr_cpp, undefined)
    assert.equal(existsSync(partial), true)
    assert.equal(existsSync(`${partial}.url`), true)
    const row = (await invoke('get_engine_statuses')).value.find((r) => r.engineType === 'crispasr_cpp')
    assert.deepEqual([row.installed, row.version, row.buildNo], [false, null, null])

    assert.deepEqual((await invoke('delete_engine', { engineType: 'crispasr' })).value, { message: '未知引擎类型: crispasr' })
  })
})
