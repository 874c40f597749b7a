// Another account of the machine against the owner's client, beyond what
// intruder.test.mjs covers: an engine folder inside a folder that account
// can write (it swaps the folder's name with one of its own while the owner
// loads), the client's logs and config.json under the common umask 022, and
// a flood of connections to the page's port that trickle a request's bytes.
// Time runs at a fiftieth, so a failed engine start ends quickly.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createIntruder, intruderSkip } from './lib/intruder.mjs'
import { setLlamaKnobs } from './lib/fake-engine-files.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { BridgeClient } from '../../tools/bridge-client.mjs'
import { call, prepareNode, until, waitJoined } from '../../tools/demo/road.mjs'

const SCALE = 0.02
const SWAP_LOADS = 20
const PYTHON = '/usr/bin/python3'  // the swapper's renameat2, run as the intruder
const FLOOD_SOCKETS = 4000
const FLOOD_MS = 90000  // the flood ends by itself after this, whatever the test does
const NEW_PAGE_MS = 3000
const floodScript = join(dirname(fileURLToPath(import.meta.url)), 'lib/trickle-flood.mjs')
const unsafeWrite = (path, mode) =>
  `引擎目录不安全：${path} 可被其他用户写入（权限 ${mode.toString(8).padStart(4, '0')}），已拒绝运行其中的引擎程序；请执行 chmod go-w 去掉组和其他用户的写权限后重试`

// Swaps the two names with RENAME_EXCHANGE every millisecond until killed:
// often enough to meet a start, seldom enough to leave a check whole.
const swapper = `
import ctypes, sys, time
libc = ctypes.CDLL(None, use_errno=True)
a, b = sys.argv[1].encode(), sys.argv[2].encode()
while True:
    libc.renameat2(-100, a, -100, b, 2)
    time.sleep(0.001)
`

describe('another account of the machine, second round', { skip: intruderSkip }, () => {
  let intruder
  let sim
  let client
  let prepared
  let flood
  const oldUmask = process.umask(0o022)

  before(async () => {
    intruder = createIntruder()
    ;({ sim, client } = await startSimAndClient({
      settings: { remoteConfig: { heartbeat: { intervalSec: 1 } } },
      timeScale: SCALE,
      uiLineTimeoutMs: 60000,
    }))
    // Only the client's own modes stand between its files and others.
    chmodSync(client.paths.home, 0o755)
    prepared = await prepareNode(client)
    setLlamaKnobs(client.paths, { ready_delay_ms: 0, token_delay_ms: 2 })
  })
  after(async () => {
    flood?.kill('SIGKILL')
    await client?.stop()
    await sim?.close()
    intruder?.remove()
    process.umask(oldUmask)
  })

  const load = () => client.invoke('load_model', {
    modelName: prepared.row.name, modelFiles: prepared.row.files.map(({ filename, role }) => ({ filename, role })),
    engineType: prepared.row.engineType,
  })
  const message = (answer) => answer.value?.message ?? answer.value

  test('with umask 022 the logs and config.json are the owner\'s alone', async () => {
    // An engine start writes its log too.
    const answer = await load()
    assert.equal(answer.ok, true, JSON.stringify(answer.value))
    await call(client, 'unload_model', { modelName: prepared.row.name })
    const logs = dirname(client.paths.log)
    const engineLogs = readdirSync(logs).filter((name) => /^llama-server.*\.log$/.test(name)).map((name) => join(logs, name))
    assert.ok(engineLogs.length > 0, 'an engine log was written')
    const open = [client.paths.roaming, logs, client.paths.config, client.paths.log, ...engineLogs]
      .filter((path) => (statSync(path).mode & 0o077) !== 0)
      .map((path) => `${path} ${(statSync(path).mode & 0o777).toString(8)}`)
    assert.deepEqual(open, [], 'no group or other bits')
    const readable = []
    for (const [what, command, args] of [
      ['config.json', 'cat', [client.paths.config]],
      ['the application log', 'cat', [client.paths.log]],
      ['the log folder', 'ls', [logs]],
      ['an engine log', 'cat', [engineLogs[0]]],
    ]) {
      const r = await intruder.run(command, args)
      if (r.code === 0) readable.push(what)
    }
    assert.deepEqual(readable, [])
  })

  test('an engine folder under a folder others can write is refused at save and at load; a swap race runs nothing of theirs', async (t) => {
    const shared = mkdtempSync(join(tmpdir(), 'velmorastic-shared-'))
    const engines = join(shared, 'engines')
    const theirs = join(shared, 'theirs')
    const marks = join(intruder.dir, 'ran')
    let swap
    try {
      chmodSync(shared, 0o755)
      mkdirSync(engines, { mode: 0o755 })
      cpSync(dirname(prepared.enginePath), join(engines, 'llama'), { recursive: true, preserveTimestamps: true })
      const before = (await call(client, 'get_config')).engineDir

      // At save: the folder as given, and a folder that does not exist yet.
      chmodSync(shared, 0o777)
      for (const dir of [engines, join(shared, 'not-yet')]) {
        const saved = await client.invoke('save_config_cmd', { modelsDir: '', engineDir: dir })
        assert.equal(saved.ok, false, `${dir} saved`)
        assert.equal(message(saved), unsafeWrite(shared, 0o777))
      }
      assert.equal((await call(client, 'get_config')).engineDir, before, 'nothing saved')

      // At load: the folder was saved while its parent was still the owner's.
      chmodSync(shared, 0o755)
      await call(client, 'save_config_cmd', { modelsDir: '', engineDir: engines })
      chmodSync(shared, 0o777)
      const refused = await load()
      assert.equal(refused.ok, false, 'loaded')
      assert.equal(message(refused), unsafeWrite(shared, 0o777))

      // The other account's folder of the same shape, its program leaving a mark.
      if (!existsSync(PYTHON)) return t.skip(`${PYTHON} not installed`)
      mkdirSync(marks, { mode: 0o777 })
      chmodSync(marks, 0o777)
      const script = join(intruder.dir, 'swap.py')
      writeFileSync(script, swapper)
      const made = await intruder.run('sh', ['-c', [
        `mkdir -p "${theirs}/llama"`,
        `printf '#!/bin/sh\\ntouch "${marks}/$$"\\n' > "${theirs}/llama/llama-server"`,
        `chmod 755 "${theirs}" "${theirs}/llama" "${theirs}/llama/llama-server"`,
      ].join(' && ')])
      assert.equal(made.code, 0, made.stderr)
      swap = spawn('setpriv', [`--reuid=${intruder.uid}`, `--regid=${intruder.gid}`, '--clear-groups', '--',
        PYTHON, script, engines, theirs], { stdio: 'ignore' })
      const answers = []
      for (let i = 0; i < SWAP_LOADS; i++) {
        const answer = await load()
        answers.push(answer.ok ? 'loaded' : message(answer))
        if (answer.ok) await call(client, 'unload_model', { modelName: prepared.row.name })
      }
      swap.kill('SIGKILL')
      await until(() => ({ done: swap.exitCode !== null || swap.signalCode !== null }), { timeoutMs: 10000, what: 'the swapper ended' })
      assert.deepEqual(readdirSync(marks), [], 'no program of the other account ran')
      // Refused each time; which folder the text names depends on the swap.
      assert.deepEqual(answers.filter((a) => !a.startsWith('引擎目录不安全：')), [])
      await call(client, 'save_config_cmd', { modelsDir: '', engineDir: before })
    } finally {
      swap?.kill('SIGKILL')
      rmSync(shared, { recursive: true, force: true })
    }
  })

  test('a new page connects within 3 s while 4,000 connections of another account trickle their requests', async (t) => {
    await call(client, 'load_model', {
      modelName: prepared.row.name, modelFiles: prepared.row.files.map(({ filename, role }) => ({ filename, role })),
      engineType: prepared.row.engineType,
    })
    await waitJoined(client, sim, prepared.row.name)
    const port = Number(new URL(client.url).port)
    flood = spawn('setpriv', [`--reuid=${intruder.uid}`, `--regid=${intruder.gid}`, '--clear-groups', '--',
      process.execPath, floodScript, String(port), String(FLOOD_SOCKETS), String(FLOOD_MS)], { stdio: ['ignore', 'pipe', 'inherit'] })
    let openNow = 0
    flood.stdout.on('data', (d) => {
      const last = [...String(d).matchAll(/open (\d+)/g)].pop()
      if (last) openNow = Number(last[1])
    })
    try {
      // Every place the client has for unproved connections is taken, and the rest wait in the listen queue.
      await until(() => ({ done: openNow >= FLOOD_SOCKETS * 0.9, value: openNow }), { timeoutMs: 30000, what: 'the flood open' })
      const took = []
      for (let i = 0; i < 5; i++) {
        const started = Date.now()
        let answer
        try {
          const page = await BridgeClient.connect(client.url, { timeoutMs: 20000 })
          answer = await page.invoke('get_app_version')
          page.close()
        } catch (e) {
          answer = { ok: false, value: e.message }
        }
        took.push(answer.ok ? Date.now() - started : `failed after ${Date.now() - started} ms: ${answer.value}`)
      }
      t.diagnostic(`new pages connected in ${took.join(', ')} ms`)
      assert.deepEqual(took.filter((ms) => !(ms <= NEW_PAGE_MS)), [], `each within ${NEW_PAGE_MS} ms: ${took.join(', ')}`)
      const status = await call(client, 'get_node_status')
      assert.equal(status.ws_status, 'connected', 'the node stays online')
      assert.ok(status.loaded_engines.some((row) => row.model === prepared.row.name), 'with its model')
    } finally {
      flood.kill('SIGKILL')
    }
  })
})
