// The node connection against the simulator: registration, back-off,
// heartbeats with metrics and effective concurrency, rejection, frames that
// are no message, and the outbound queue. The client side is the node-host
// test program, which runs the client's own node code on a logged-in
// throw-away home (the model load that starts the node in the client is a
// later step).
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync } from 'node:fs'
import http from 'node:http'
import https from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { NodeHost, nodeHost, withLoggedInHost } from './lib/node-host.mjs'
import { simControl } from '../../tools/demo/road.mjs'
import { removeHome, writeAuthFile } from './lib/platform-login.mjs'

const skip = existsSync(nodeHost) ? false : `not built: ${nodeHost}`
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

const REGISTER_KEYS = [
  'arch', 'backend', 'clientVersion', 'concurrencyMode', 'cpuModel', 'draining', 'engineBuildNo', 'engineCtxPerSlot',
  'enginePackages', 'engineVersion', 'gpuModel', 'machineId', 'maxConcurrency', 'memoryGb', 'modelName', 'models', 'os',
  'platform', 'type', 'vramMb',
]

const wsIn = (sim, type) => sim.record().filter((e) => e.kind === 'ws-in' && (!type || (e.frame && e.frame.type === type)))
const httpTo = (sim, path) => sim.record().filter((e) => e.kind === 'http' && e.path === `/vmx${path}`)

// A stand-in engine's health endpoint for the instances node-host registers.
function healthServer() {
  return new Promise((resolve) => {
    const server = http.createServer((req, res) => res.end(req.url === '/health' ? '{}' : ''))
    server.listen(0, '127.0.0.1', () => resolve(server))
  })
}

describe('node WebSocket', { skip }, () => {
  let sim
  before(async () => { sim = await startSimulator({ port: 0, prebuildPackages: false }) })
  after(async () => { await sim?.close() })

  // options.prepare runs against the simulator before the host starts.
  async function withHost({ prepare, ...options }, body) {
    await simControl(sim, '/reset', {})
    await prepare?.()
    await withLoggedInHost(sim, options, async (host) => {
      await host.waitFor(() => host.lines.includes('ready'), 'node-host start')
      await body(host)
    })
  }

  test('register is the first frame, after the configuration refresh, and its ack starts the node', async () => {
    await withHost({}, async (host) => {
      await host.waitFor(() => wsIn(sim, 'heartbeat').length, 'the first heartbeat')
      const frames = wsIn(sim)
      assert.equal(frames[0].frame.type, 'register')
      const register = frames[0].frame
      assert.deepEqual(Object.keys(register), REGISTER_KEYS)
      assert.match(register.machineId, /^[0-9a-f]{32}$/)
      assert.equal(register.os, 'linux x86_64')
      // The frame reached the wire only after the configuration had been fetched.
      const config = httpTo(sim, '/supplier-client/config')
      assert.equal(config.length, 1)
      assert.ok(config[0].t < frames[0].t)
      // The upgrade carried the fresh node token, and no log line shows it.
      const upgrade = sim.record().find((e) => e.kind === 'http' && e.path === '/ws/node')
      const token = httpTo(sim, '/auth/supplier/node-token')[0].reply.data.nodeToken
      assert.equal(upgrade.query.token, token)
      assert.equal(host.lines.filter((l) => l.includes(token)).length, 0)

      assert.deepEqual(host.events('node-id-changed'), [{ node_id: 7001 }])
      const beat = wsIn(sim, 'heartbeat')[0].frame
      assert.equal(beat.nodeId, 7001)
      assert.ok(beat.metrics && 'cpuUtil' in beat.metrics && 'memUsedGb' in beat.metrics)
      await host.waitFor(() => httpTo(sim, '/supplier-client/models/catalog').length, 'the catalog refresh')
      assert.ok(httpTo(sim, '/supplier-client/models/catalog')[0].t > frames[0].t)
      assert.deepEqual(sim.violations(), [])
    })
  })

  test('with the socket down the waits grow 5, 10, 20, 40, 60, 60 s (scaled)', async () => {
    const env = { VELMORASTIC_WS_URL: 'ws://127.0.0.1:1/ws/node', VELMORASTIC_TIME_SCALE: '0.01' }
    await withHost({ env }, async (host) => {
      await host.waitFor(() => host.logs('(attempt 6)').length, 'six waits')
      const waits = host.logs('WS reconnecting in').map((l) => l.replace(/^log info /, ''))
      assert.deepEqual(waits.slice(0, 6), [5, 10, 20, 40, 60, 60].map((s, i) => `WS reconnecting in ${s}s (attempt ${i + 1})`))
      assert.ok(host.logs('WS connect failed: ').length >= 6)
      assert.deepEqual(host.statuses().slice(0, 4), ['connecting', 'disconnected', 'connecting', 'disconnected'])
    })
  })

  test('a connection that lived long enough starts the back-off afresh; a short one does not', async () => {
    // Scale 0.1: waits of 0.5, 1, 2 s; a connection lasting 3 s or more is long-lived.
    const prepare = () => simControl(sim, '/script', { endpoint: '/ws/node', replies: [{ status: 503 }] })
    await withHost({ env: { VELMORASTIC_TIME_SCALE: '0.1' }, prepare }, async (host) => {
      const registered = (n) => host.waitFor(() => wsIn(sim, 'register').length >= n, `register #${n}`)
      await registered(1)
      await simControl(sim, '/ws/close', { code: 1001, reason: 'going away' }) // short-lived
      await registered(2)
      await sleep(3300)
      await simControl(sim, '/ws/close', { code: 1000, reason: '' }) // long-lived
      await host.waitFor(() => host.logs('WS reconnecting in').length >= 3, 'the third wait')
      const waits = host.logs('WS reconnecting in').map((l) => l.replace(/^log info /, ''))
      assert.deepEqual(waits, [
        'WS reconnecting in 5s (attempt 1)',
        'WS reconnecting in 10s (attempt 2)',
        'WS reconnecting in 5s (attempt 1)',
      ])
      assert.equal(host.logs('WS closed by server: code=1001 reason=going away').length, 1)
      // Each end of a connection publishes "disconnected" twice.
      assert.deepEqual(host.statuses().slice(0, 7),
        ['connecting', 'disconnected', 'connecting', 'connected', 'disconnected', 'disconnected', 'connecting'])
    })
  })

  test('a hung upgrade is cut off at the time limit and retried', async () => {
    // Scale 0.01: the 30 s limit is 300 ms; the first upgrade is held for 5 s.
    // Scripted before the start: a quick host would otherwise connect first.
    const prepare = () => simControl(sim, '/script', { endpoint: '/ws/node', replies: [{ delayMs: 5000 }] })
    await withHost({ env: { VELMORASTIC_TIME_SCALE: '0.01' }, prepare }, async (host) => {
      await host.waitFor(() => wsIn(sim, 'register').length, 'register after the retry', 4000)
      assert.match(host.logs('WS connect failed: ')[0], /connect timed out after 300 ms/)
      assert.equal(host.logs('WS reconnecting in 5s (attempt 1)').length, 1)
    })
  })

  test('without a node token and without a cached one the loop ends disconnected', async () => {
    await simControl(sim, '/reset', {})
    const noNodeToken = async () => {
      await simControl(sim, '/script', { endpoint: 'POST /auth/supplier/node-token', replies: [{ code: 50300, message: '节点服务维护中' }] })
    }
    await withLoggedInHost(sim, { prepare: noNodeToken }, async (host) => {
      await host.waitFor(() => host.logs('无可用 node_token，退出重连循环').length, 'the loop to end')
      assert.equal(host.logs('现取 node_token 失败，回退缓存值: 节点服务维护中').length, 1)
      assert.deepEqual(host.statuses(), ['connecting', 'disconnected'])
      assert.equal(sim.record().filter((e) => e.path === '/ws/node').length, 0)
      host.send('start') // the ended loop can be started again
      await host.waitFor(() => host.lines.includes('started true'), 'a new loop')
      await host.waitFor(() => wsIn(sim, 'register').length, 'register of the new loop')
    })
  })

  test('heartbeats at the interval, metrics every metric interval, concurrency after the hysteresis', async () => {
    const engine = await healthServer()
    try {
      await simControl(sim, '/reset', {})
      await simControl(sim, '/settings', { remoteConfig: { heartbeat: { intervalSec: 1, metricIntervalSec: 2 } } })
      // np 4; seed 40 at 20 tok/s per stream asks for 2 streams.
      const args = ['--llama', 'sim-chat-q4', String(engine.address().port), '4', '40', '20']
      await withLoggedInHost(sim, { args }, async (host) => {
        await host.waitFor(() => wsIn(sim, 'heartbeat').length >= 5, 'five heartbeats', 15000)
        const beats = wsIn(sim, 'heartbeat')
        const gaps = beats.slice(1, 5).map((b, i) => b.t - beats[i].t)
        for (const gap of gaps) assert.ok(gap > 850 && gap < 1600, `gap ${gap} ms`)
        assert.deepEqual(beats.slice(0, 5).map((b) => 'metrics' in b.frame), [true, false, true, false, true])
        assert.deepEqual(beats.slice(0, 4).map((b) => b.frame.models['sim-chat-q4']), [4, 4, 2, 2])
        assert.deepEqual(beats.slice(0, 4).map((b) => b.frame.maxConcurrency), [4, 4, 2, 2])
        assert.equal(host.logs('concurrency adjusted: model=sim-chat-q4 4 -> 2 (launch=4 n_compute=2 mode=idle mode_cap=16 t=20)').length, 1)
        const metrics = beats[0].frame.metrics
        assert.equal(metrics.launchConcurrency, 4)
        assert.equal(metrics.nComputeDyn, 2)
        assert.equal(metrics.calibratorSamples, 0)
        // The register ack replayed the live instance.
        assert.equal(wsIn(sim, 'model_status')[0].frame.status, 'loaded')

        // After a drop the beats stop within one interval.
        await simControl(sim, '/ws/close', { code: 1000, reason: '' })
        await host.waitFor(() => host.logs('WS disconnected').length, 'the disconnect')
        const count = wsIn(sim, 'heartbeat').length
        await sleep(2200)
        assert.equal(wsIn(sim, 'heartbeat').length, count)
        assert.equal(host.logs('WS not connected, drop message').length, 0)
        assert.deepEqual(sim.violations(), [])
      })
    } finally {
      engine.close()
    }
  })

  test('a rejected register_ack is announced and starts no heartbeat; other frames keep the connection', async () => {
    await simControl(sim, '/reset', {})
    await simControl(sim, '/settings', { remoteConfig: { heartbeat: { intervalSec: 1, metricIntervalSec: 30 } } })
    await simControl(sim, '/ws/policy', { register: 'reject', code: 'NODE_BANNED', message: '节点已被封禁', detail: 'since=2026-01-01' })
    await withLoggedInHost(sim, {}, async (host) => {
      await host.waitFor(() => host.events('register-rejected').length, 'the rejection')
      assert.deepEqual(host.events('register-rejected'), [{ code: 'NODE_BANNED', detail: 'since=2026-01-01', message: '节点已被封禁' }])
      assert.equal(host.logs('REGISTER failed: code=NODE_BANNED detail=since=2026-01-01 message=节点已被封禁').length, 1)
      await simControl(sim, '/ws/send', { raw: 'not json {' })
      await simControl(sim, '/ws/send', { binaryBase64: 'AAEC' })
      await simControl(sim, '/ws/send', { ping: true })
      await simControl(sim, '/ws/send', { frame: { type: 'no_such_type', x: 1 } })
      await simControl(sim, '/ws/send', { frame: { type: 'error', message: 'platform hiccup' } })
      await sleep(1500)
      assert.equal(wsIn(sim, 'heartbeat').length, 0)
      assert.deepEqual(host.events('node-id-changed'), [])
      assert.equal(host.logs('WS ERROR from server: {"message":"platform hiccup","type":"error"}').length, 1)
      // Still the same connection: an accepting ack sent on it now starts the node.
      await simControl(sim, '/ws/send', { frame: { type: 'register_ack', success: true, nodeId: 7001, message: '注册成功' } })
      await host.waitFor(() => host.events('node-id-changed').length, 'the late acceptance')
      assert.deepEqual(host.statuses(), ['connecting', 'connected'])
      assert.equal(sim.record().filter((e) => e.path === '/ws/node').length, 1)
    })
  })

  test('ws_send without a connection drops with the warning; nothing crosses a reconnect', async () => {
    await withHost({ env: { VELMORASTIC_TIME_SCALE: '0.1' } }, async (host) => {
      await host.waitFor(() => wsIn(sim, 'heartbeat').length, 'the first heartbeat')
      await simControl(sim, '/ws/close', { code: 1000, reason: '' })
      await host.waitFor(() => host.logs('WS disconnected').length, 'the disconnect')
      host.send('send {"type":"client_report","kind":"between-connections"}')
      await host.waitFor(() => host.logs('WS not connected, drop message').length, 'the warning')
      await host.waitFor(() => wsIn(sim, 'register').length >= 2, 'the second register')
      const second = wsIn(sim).filter((e) => e.conn === wsIn(sim, 'register')[1].conn)
      assert.equal(second[0].frame.type, 'register')
      assert.equal(wsIn(sim).filter((e) => e.frame && e.frame.kind === 'between-connections').length, 0)
    })
  })

  test('a deregister queued as the loop is aborted still reaches the platform before the close', async () => {
    await withHost({}, async (host) => {
      await host.waitFor(() => wsIn(sim, 'heartbeat').length, 'the first heartbeat')
      host.send('offline')
      await host.waitFor(() => wsIn(sim, 'deregister').length, 'the deregister')
      await host.waitFor(async () => (await simControl(sim, '/ws/connections')).length === 0, 'the close')
      const frames = wsIn(sim)
      assert.deepEqual(frames.at(-1).frame, { nodeId: 7001, reason: '客户端正常退出', type: 'deregister' })
    })
  })
})

// loggedInHome for a simulator on https: the login trusts its throw-away CA.
function tlsLogin(sim) {
  return new Promise((resolve, reject) => {
    const req = https.request(`${sim.api}/auth/supplier/login`, {
      method: 'POST', ca: readFileSync(sim.caFile), headers: { 'content-type': 'application/json' },
    }, (res) => {
      let body = ''
      res.on('data', (d) => (body += d))
      res.on('end', () => {
        const home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-'))
        writeAuthFile(home, JSON.parse(body).data)
        resolve(home)
      })
    })
    req.on('error', reject)
    req.end(JSON.stringify({ code: '123456', phone: '13800000001' }))
  })
}

describe('node WebSocket over TLS', { skip }, () => {
  let tlsSim
  let plainSim
  before(async () => {
    tlsSim = await startSimulator({ port: 0, https: true, prebuildPackages: false })
    plainSim = await startSimulator({ port: 0, prebuildPackages: false })
  })
  after(async () => {
    await tlsSim?.close()
    await plainSim?.close()
  })

  test('the extra CA makes the platform certificate trusted', async () => {
    const home = await tlsLogin(tlsSim)
    const host = new NodeHost(home, tlsSim, { env: { VELMORASTIC_CA_FILE: tlsSim.caFile } })
    try {
      await host.waitFor(() => wsIn(tlsSim, 'heartbeat').length, 'a heartbeat over wss')
      assert.ok(tlsSim.ws.startsWith('wss://'))
      assert.deepEqual(host.events('node-id-changed').length, 1)
    } finally {
      await host.stop()
      removeHome(home)
    }
  })

  test('without it the certificate is refused and nothing is sent', async () => {
    const upgrades = () => tlsSim.record().filter((e) => e.path === '/ws/node').length
    const before = upgrades()
    await withLoggedInHost(plainSim, { env: { VELMORASTIC_WS_URL: tlsSim.ws } }, async (host) => {
      await host.waitFor(() => host.logs('WS connect failed: ').length, 'the refused connect')
      assert.match(host.logs('WS connect failed: ')[0], /certificate verify failed/)
      assert.equal(upgrades(), before)
    })
  })
})
