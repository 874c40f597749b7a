// The hang-up mode switch through the real client, as the page calls it: the
// mode's text checked exactly, config.json, the event and the heartbeat, and
// the loaded llama engine restarted with the new mode's slot count while its
// tasks go on. The platform's profile gives idle 2 slots and full 8, so every
// switch with a model loaded changes the slot count.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { setLlamaKnobs } from './lib/fake-engine-files.mjs'
import { GPU_24G, gpuStub } from './lib/gpu-stub.mjs'
import { processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import {
  CHAT_MODEL, call, downloadModel, installEngine, loadModel, sendTasks, smsLogin, until, waitAnswered,
  waitJoined,
} from '../../tools/demo/road.mjs'

const SLOTS = { idle: 2, full: 8 }
const PROFILE = { idle: { vramRatio: 0.15, modeCap: SLOTS.idle }, full: { vramRatio: 0.85, modeCap: SLOTS.full } }

const clientLog = (client) => readFileSync(client.paths.log, 'utf8')
const engineLog = (client) => {
  const path = join(client.paths.roaming, 'logs', 'llama-server.log')
  return existsSync(path) ? readFileSync(path, 'utf8') : ''
}
// The -np of every engine start, in order (the fake prints its argv at start).
const engineStarts = (client) => [...engineLog(client).matchAll(/fake-llama argv: (\[.*\])/g)]
  .map((m) => JSON.parse(m[1]))
  .map((argv) => Number(argv[argv.indexOf('-np') + 1]))
const savedMode = (client) => JSON.parse(readFileSync(client.paths.config, 'utf8')).concurrencyMode ?? null
const modeEvents = (client, from) => client.bridge.events.slice(from)
  .filter((e) => e.name === 'concurrency-mode-changed').map((e) => e.payload)
const saidSince = (sim, from, type) => sim.record().slice(from).filter((e) => e.kind === 'ws-in' && e.frame?.type === type)
  .map((e) => e.frame)

async function switchMode(client, mode) {
  return client.invoke('switch_concurrency_mode_cmd', { mode })
}

async function engineRow(client) {
  const status = await call(client, 'get_node_status')
  const row = status.loaded_engines.find((r) => r.model === CHAT_MODEL)
  assert.ok(row, JSON.stringify(status.loaded_engines))
  return row
}

// The gate never admits more tasks than the engine runs slots.
async function assertGateWithinSlots(client, mode) {
  const row = await engineRow(client)
  const running = engineStarts(client).at(-1)
  assert.equal(running, SLOTS[mode], `the engine runs the ${mode} mode's slots`)
  assert.equal(row.launchConcurrency, running, JSON.stringify(row))
  assert.ok(row.effectiveConcurrency <= running, `gate ${row.effectiveConcurrency} > slots ${running}`)
  assert.equal(processesUnder(client.paths.home).length, 1, 'one engine, the old one gone')
}

describe('concurrency mode switch', () => {
  let sim
  let root
  let client
  let loaded = false
  let modelRow

  before(async () => {
    root = mkdtempSync(join(tmpdir(), 'velmorastic-mode-'))
    const stub = gpuStub(root)
    stub.setGpu(GPU_24G)
    const home = join(root, 'home')
    mkdirSync(home)
    ;({ sim, client } = await startSimAndClient({
      settings: { concurrencyProfile: PROFILE, remoteConfig: { heartbeat: { intervalSec: 300 } } },
      timeScale: 0.05,
      home,
      uiLineTimeoutMs: 60000,
      env: { PATH: `${stub.bin}:${process.env.PATH}` },
    }))
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
    if (root) rmSync(root, { recursive: true, force: true })
  })

  test('a mode text other than "idle" or "full" is refused and changes nothing', async () => {
    const mark = client.bridge.events.length
    for (const mode of ['Full', 'FULL', 'Idle', '', ' full']) {
      const answer = await switchMode(client, mode)
      assert.equal(answer.ok, false, mode)
      assert.equal(answer.value.message, `未知挂机模式: ${mode}`)
    }
    const missing = await client.invoke('switch_concurrency_mode_cmd', {})
    assert.equal(missing.ok, false)
    assert.equal(await call(client, 'get_concurrency_mode'), 'idle')
    assert.deepEqual(modeEvents(client, mark), [])
    assert.equal(existsSync(client.paths.config) ? savedMode(client) : null, null)
  })

  test('without a model the switch stores, saves and announces the mode; the mode in force does nothing', async () => {
    let mark = client.bridge.events.length
    assert.equal((await switchMode(client, 'full')).value, null)
    assert.equal(await call(client, 'get_concurrency_mode'), 'full')
    assert.equal(savedMode(client), 'full')
    assert.deepEqual(modeEvents(client, mark), [{ mode: 'full' }])
    assert.match(clientLog(client), /挂机模式切换: full/)

    mark = client.bridge.events.length
    const lines = clientLog(client).split('\n').length
    assert.equal((await switchMode(client, 'full')).ok, true)
    assert.deepEqual(modeEvents(client, mark), [])
    assert.doesNotMatch(clientLog(client).split('\n').slice(lines - 1).join('\n'), /挂机模式切换/)

    assert.equal((await switchMode(client, 'idle')).ok, true)
    assert.equal(savedMode(client), 'idle')
  })

  test('full with a llama engine loaded: restarted with the full slots, tasks across it each get one result', async () => {
    await smsLogin(client)
    await installEngine(client)
    await call(client, 'list_model_catalog')
    ;({ row: modelRow } = await downloadModel(client, CHAT_MODEL))
    assert.equal(await loadModel(client, modelRow), null)
    await waitJoined(client, sim, CHAT_MODEL)
    loaded = true
    assert.deepEqual(engineStarts(client), [SLOTS.idle])

    setLlamaKnobs(client.paths, { token_delay_ms: 150 })
    const cursor = sim.record().length
    const { inferenceIds } = await sendTasks(sim, { count: 4 })
    await until(async () => ({ done: (await engineRow(client)).activeTasks > 0 }), { timeoutMs: 20000, what: 'tasks in flight' })
    const mark = client.bridge.events.length
    const answer = await switchMode(client, 'full')
    assert.equal(answer.ok, true, JSON.stringify(answer.value))
    setLlamaKnobs(client.paths, {})

    assert.deepEqual(engineStarts(client), [SLOTS.idle, SLOTS.full], 'one restart, with the full slots')
    assert.equal(savedMode(client), 'full')
    assert.deepEqual(modeEvents(client, mark), [{ mode: 'full' }])
    assert.match(clientLog(client), new RegExp(`模式切换需重启实例: model=${CHAT_MODEL} -np ${SLOTS.idle} -> ${SLOTS.full}`))
    const beats = saidSince(sim, cursor, 'heartbeat')
    assert.equal(beats.at(-1)?.concurrencyMode, 'full', JSON.stringify(beats.at(-1)))
    await assertGateWithinSlots(client, 'full')

    await waitAnswered(sim, inferenceIds)
    const results = saidSince(sim, cursor, 'task_result')
    for (const id of inferenceIds) assert.equal(results.filter((r) => r.inferenceId === id).length, 1, id)
  })

  test('back and forth three times, loaded in full: every switch fits the gate to the slots the engine runs', async (t) => {
    if (!loaded) return t.skip('no model loaded')
    // Loaded in full, so the slot count it was built with is the full one.
    assert.equal(await call(client, 'unload_model', { modelName: CHAT_MODEL }), null)
    assert.equal(await loadModel(client, modelRow), null)
    await waitJoined(client, sim, CHAT_MODEL)
    const before = engineStarts(client).length
    for (const mode of ['idle', 'full', 'idle', 'full', 'idle', 'full']) {
      assert.equal((await switchMode(client, mode)).ok, true, mode)
      await assertGateWithinSlots(client, mode)
    }
    assert.equal(engineStarts(client).length, before + 6)
  })

  test('two switches sent at once run one after the other and the last one wins', async (t) => {
    if (!loaded) return t.skip('no model loaded')
    assert.equal((await switchMode(client, 'idle')).ok, true)
    const before = engineStarts(client).length
    const mark = client.bridge.events.length
    const answers = await Promise.all([switchMode(client, 'full'), switchMode(client, 'idle')])
    assert.deepEqual(answers.map((a) => a.ok), [true, true])
    assert.deepEqual(engineStarts(client).slice(before), [SLOTS.full, SLOTS.idle])
    assert.deepEqual(modeEvents(client, mark), [{ mode: 'full' }, { mode: 'idle' }])
    assert.equal(await call(client, 'get_concurrency_mode'), 'idle')
    assert.equal(savedMode(client), 'idle')
    await assertGateWithinSlots(client, 'idle')
  })
})
