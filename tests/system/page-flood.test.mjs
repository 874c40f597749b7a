// Another local user holds ~1,100 idle connections to the page's port for a
// minute, at the common open-file limit of 1,024 (soft and hard, so the
// client cannot lift it): the page still answers, the node stays registered
// with its model, the engine keeps running and the log keeps its history.
// Time runs at a fiftieth, so the watchdog probes the engine every 200 ms
// all through the flood.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { request } from 'node:http'
import { connect } from 'node:net'
import { startClient } from './lib/client.mjs'
import { processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { CHAT_MODEL, loadModel, prepareNode, sendTasks, until, waitAnswered, waitJoined } from '../../tools/demo/road.mjs'

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const FLOOD_CONNECTIONS = 1100
const FLOOD_MS = 60000

function softOpenFileLimit(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'))
  return Number(line.split(/\s+/)[3])
}

// GET / within the timeout: the status, or the error's text.
function getPage(port, timeoutMs = 5000) {
  return new Promise((resolve) => {
    const req = request({ host: '127.0.0.1', port, path: '/', headers: { Host: `127.0.0.1:${port}` }, agent: false, timeout: timeoutMs }, (res) => {
      res.resume()
      res.on('end', () => resolve(res.statusCode))
    })
    req.on('timeout', () => req.destroy(new Error('timed out')))
    req.on('error', (e) => resolve(e.message))
    req.end()
  })
}

// Idle connections, each sending a byte every 5 s and opened again as soon
// as the client drops it.
function flood(port, count) {
  const sockets = new Set()
  let stopped = false
  let opened = 0
  const open = () => {
    if (stopped) return
    const socket = connect(port, '127.0.0.1')
    opened++
    sockets.add(socket)
    const keepAlive = setInterval(() => socket.writable && socket.write('G'), 5000)
    socket.on('error', () => {})
    socket.on('close', () => {
      clearInterval(keepAlive)
      sockets.delete(socket)
      setTimeout(open, 10)
    })
  }
  for (let i = 0; i < count; i++) open()
  return {
    opened: () => opened,
    stop() {
      stopped = true
      for (const s of sockets) s.destroy()
    },
  }
}

describe('a flood of idle connections to the page', () => {
  test('the client lifts its soft open-file limit to the hard one', async () => {
    const c = await startClient({ launcher: ['prlimit', '--nofile=1024:4096', '--'] })
    try {
      assert.equal(softOpenFileLimit(c.pid), 4096)
    } finally {
      await c.stop()
    }
  })

  let sim
  let client
  before(async () => {
    ;({ sim, client } = await startSimAndClient({
      settings: { remoteConfig: { heartbeat: { intervalSec: 1 } } },
      timeScale: 0.02,
      uiLineTimeoutMs: 60000,
      launcher: ['prlimit', '--nofile=1024:1024', '--'],
    }))
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
  })

  test('1,100 idle connections for a minute take nothing down', async () => {
    assert.equal(softOpenFileLimit(client.pid), 1024)
    const prepared = await prepareNode(client)
    await loadModel(client, prepared.row)
    await waitJoined(client, sim, CHAT_MODEL)
    const [engine] = processesUnder(client.paths.home)
    assert.ok(engine, 'the engine runs')
    const logBefore = readFileSync(client.paths.log, 'utf8')
    const banner = logBefore.split('\n').find((l) => l.includes('客户端启动'))
    assert.ok(banner)
    const cursor = sim.record().length

    const attack = flood(client.port, FLOOD_CONNECTIONS)
    const answers = []
    const started = Date.now()
    try {
      while (Date.now() - started < FLOOD_MS) {
        await sleep(2000)
        answers.push(await getPage(client.port))
      }
    } finally {
      attack.stop()
    }
    assert.ok(attack.opened() >= FLOOD_CONNECTIONS)
    // Every page request is answered through the flood.
    assert.deepEqual(answers.filter((a) => a !== 200), [], `page answers: ${answers.join(' ')}`)

    const since = sim.record().slice(cursor).filter((e) => e.kind === 'ws-in')
    assert.deepEqual(since.filter((e) => e.frame?.type === 'client_error_report').map((e) => e.frame.errorType), [])
    assert.deepEqual(since.filter((e) => e.frame?.type === 'model_status').map((e) => e.frame.status), [])
    assert.equal(processesUnder(client.paths.home).some((p) => p.pid === engine.pid), true, 'the same engine still runs')
    const status = await client.invoke('get_node_status')
    assert.equal(status.value.ws_status, 'connected')
    assert.ok(status.value.loaded_engines.some((row) => row.model === CHAT_MODEL), 'registered with its model')
    const { inferenceIds } = await sendTasks(sim, { count: 2 })
    await waitAnswered(sim, inferenceIds, 30000)

    const log = readFileSync(client.paths.log, 'utf8')
    assert.ok(log.includes(banner), 'the log keeps its earlier lines')
    const repeated = log.split('\n').filter((l) => l.includes('bridge: accept failed') || l.includes('websocket refused'))
    assert.ok(repeated.length <= 5, `repeated lines are held back: ${repeated.length}`)
  })
})
