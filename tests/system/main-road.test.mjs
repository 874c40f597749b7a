// The main road of a new user against the simulator, walked by the same
// steps as the demo: SMS login, the llama engine, the chat model, the load
// that joins the platform, a burst of chat tasks with some cancelled, then
// stop_node. Checked on the platform's side (one result per task, contiguous
// token indexes, deregister last), in the files written and in the engine
// processes left behind.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { portArgument, processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import {
  CHAT_MODEL, LLAMA_ENGINE, ResultFeed, Tally, joinNode, prepareNode, resultLine, roadProblems, sendTasks, simControl, stopNode, waitAnswered,
} from '../../tools/demo/road.mjs'

const TASKS = 12
const CANCEL_RATIO = 0.25

const sha256 = (path) => createHash('sha256').update(readFileSync(path)).digest('hex')

describe('main road', () => {
  let sim
  let client
  let prepared
  let joined = false
  let engineKey = null

  // Every place the key must never show: the client's and the engine's logs and side
  // files, the events the page received, and every command line on the machine.
  function keyShownIn(key) {
    const logs = join(client.paths.roaming, 'logs')
    // A side file can be renamed away between the listing and the read (the fake's stats).
    const text = (f) => {
      try {
        return readFileSync(join(logs, f), 'latin1')
      } catch (e) {
        if (e.code === 'ENOENT') return ''
        throw e
      }
    }
    const places = readdirSync(logs).filter((f) => text(f).includes(key))
    if (JSON.stringify(client.bridge.events).includes(key)) places.push('page events')
    if (execFileSync('ps', ['-eo', 'args'], { encoding: 'utf8' }).includes(key)) places.push('ps -o args')
    return places
  }

  before(async () => {
    ;({ sim, client } = await startSimAndClient({ timeScale: 0.05 }))
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
  })

  test('login, engine and model download leave their files', async () => {
    prepared = await prepareNode(client)
    const { enginePath, modelPath } = prepared
    const { roaming, config } = client.paths
    const auth = join(roaming, 'auth.json')
    assert.equal(statSync(auth).mode & 0o777, 0o600)
    const login = sim.record().find((e) => e.kind === 'http' && e.path === '/vmx/auth/supplier/login')
    assert.ok(!readFileSync(auth, 'utf8').includes(login.reply.data.accessToken), 'auth.json is sealed')

    assert.ok(statSync(enginePath).mode & 0o100, 'the engine program is executable')
    const policy = sim.record().findLast((e) => e.kind === 'http' && e.path === '/vmx/supplier-client/engine-package/policy' &&
      e.query.engineType === LLAMA_ENGINE).reply.data
    const saved = JSON.parse(readFileSync(config, 'utf8'))
    assert.deepEqual(saved.enginePackages[LLAMA_ENGINE], { version: policy.version, buildNo: policy.buildNo })

    const file = await simControl(sim, `/files/${CHAT_MODEL}.gguf`)
    assert.equal(sha256(modelPath), file.sha256)
  })

  test('load_model starts the engine and joins the platform', async (t) => {
    if (!prepared) return t.skip('the steps before the load failed')
    const status = await joinNode(client, sim, prepared.row)
    assert.equal(status.ws_status, 'connected')
    assert.ok(Number.isInteger(status.node_id), JSON.stringify(status))
    const row = status.loaded_engines.find((r) => r.model === CHAT_MODEL)
    assert.equal(row?.engineType, LLAMA_ENGINE, JSON.stringify(status.loaded_engines))
    assert.ok(processesUnder(client.paths.home).length > 0, 'the engine runs from the home')
    joined = true
  })

  test('the engine answers only with its own fresh key, which no log, page event or command line shows', async (t) => {
    if (!joined) return t.skip('the node did not join')
    const [engine] = processesUnder(client.paths.home)
    const environ = readFileSync(`/proc/${engine.pid}/environ`, 'utf8').split('\0')
    engineKey = environ.find((e) => e.startsWith('LLAMA_API_KEY='))?.slice('LLAMA_API_KEY='.length) ?? null
    assert.match(engineKey ?? '', /^[0-9a-f]{64}$/)
    assert.ok(!engine.argv.some((a) => a.includes(engineKey)), 'not on the command line')

    const base = `http://127.0.0.1:${portArgument(engine)}`
    const chat = (headers) => fetch(`${base}/v1/chat/completions`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Origin: 'http://evil.example', ...headers },
      body: JSON.stringify({ messages: [{ role: 'user', content: 'hi' }], max_tokens: 2 }),
    })
    const refused = await chat({})
    assert.equal(refused.status, 401, 'a web page without the key gets nothing')
    assert.deepEqual(await refused.json(), { error: { code: 401, message: 'Invalid API Key', type: 'authentication_error' } })
    assert.equal((await fetch(`${base}/props`)).status, 401)
    assert.equal((await chat({ Authorization: `Bearer ${engineKey}` })).status, 200)
    assert.equal((await fetch(`${base}/health`)).status, 200, '/health stays open')

    // The self probe before the register passed, so it sent the key.
    const register = sim.record().find((e) => e.kind === 'ws-in' && e.frame?.type === 'register').frame
    assert.equal(register.selfProbe?.ok, true, JSON.stringify(register.selfProbe))
    assert.deepEqual(keyShownIn(engineKey), [])
  })

  test('every task gets exactly one result; only cancelled tasks fail', async (t) => {
    if (!joined) return t.skip('the node did not join')
    const feed = new ResultFeed(sim)
    const sent = await sendTasks(sim, { count: TASKS, cancelRatio: CANCEL_RATIO, cancelAfterMs: 50, intervalMs: 20 })
    assert.equal(sent.cancelled.length, TASKS * CANCEL_RATIO)
    await waitAnswered(sim, sent.inferenceIds)
    const results = feed.take()
    assert.equal(results.length, TASKS)
    for (const r of results) {
      if (r.success) {
        assert.ok(r.completionTokens > 0 && r.content.length > 0, JSON.stringify(r))
      } else {
        assert.equal(r.cancelled, true, `a task nobody cancelled failed: ${JSON.stringify(r)}`)
        assert.equal(r.errorMessage, 'task cancelled')
      }
    }
    assert.ok(results.filter((r) => r.success).length >= TASKS - sent.cancelled.length)
    // The demo's summary counts each task once, and its lines read as what happened.
    const tally = new Tally()
    for (const r of results) tally.add(r)
    assert.deepEqual([tally.tasks, tally.succeeded + tally.cancelled, tally.failures], [TASKS, TASKS, 0], tally.summary())
    for (const r of results) {
      const line = resultLine(r)
      assert.doesNotMatch(line, /\uFFFD/, line)
      assert.match(line, r.success ? /^#\d+ ok/ : /^#\d+ cancelled by the platform: task cancelled$/, line)
    }
    assert.match(resultLine({ serial: 3, success: true, completionTokens: 3, totalMs: 9, content: '猫 \uFFFD\uFFFD ok' }), /: 猫 \[byte\] ok$/)
    // The tasks' chats went through the keyed engine, and left the key nowhere.
    if (engineKey) assert.deepEqual(keyShownIn(engineKey), [])
  })

  test('stop_node ends the engines and leaves the platform with deregister last', async (t) => {
    if (!joined) return t.skip('the node did not join')
    await stopNode(client)
    assert.deepEqual(await roadProblems(sim), [])
    const said = sim.record().filter((e) => e.kind === 'ws-in' && e.frame).map((e) => e.frame)
    const unloaded = said.findIndex((f) => f.type === 'model_status' && f.model === CHAT_MODEL && f.status === 'unloaded')
    assert.ok(unloaded >= 0 && unloaded < said.length - 1, 'the model is reported unloaded before the deregister')
    assert.deepEqual(processesUnder(client.paths.home), [])

    const home = client.paths.home
    await client.stop()
    assert.deepEqual(processesUnder(home), [])
  })
})
