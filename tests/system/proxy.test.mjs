// A machine that reaches the platform only through a proxy: the client runs
// with http_proxy and https_proxy naming a forwarding proxy on loopback (and
// no no_proxy), so every request curl sends through it is in the proxy's
// record. The simulator's port tells the platform's traffic (model files,
// product uploads) from the engines', which listen on ports of their own and
// must be reached directly. A task's own URL is checked before the proxy
// hears of it.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { buildDir } from './lib/client.mjs'
import { startForwardProxy } from './lib/forward-proxy.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { downloadModel, installEngine, loadModel, simControl, until, waitJoined } from '../../tools/demo/road.mjs'

const SPEECH = 'sim-tts'
const skip = existsSync(join(buildDir, 'tools/fake-engines/audiocpp_server')) ? false : 'the fake audiocpp_server is not built'

describe('requests through the system proxy', { skip }, () => {
  let sim
  let proxy
  let client
  let row
  let result
  let frame

  before(async () => {
    proxy = await startForwardProxy()
    ;({ sim, client } = await startSimAndClient({
      timeScale: 0.05,
      env: { http_proxy: proxy.url, https_proxy: proxy.url, no_proxy: '' },
      login: true,
    }))
    await installEngine(client, 'audio_cpp')
    ;({ row } = await downloadModel(client, SPEECH))
    await loadModel(client, row)
    await waitJoined(client, sim, SPEECH)
    const sent = await simControl(sim, '/tasks', { model: SPEECH, mode: 'synthesis', fields: { text: '你好', options: {} } })
    const [id] = sent.inferenceIds
    result = await until(() => {
      const r = sim.record().find((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result' && e.frame.inferenceId === id)
      return { done: !!r, value: r?.frame }
    }, { timeoutMs: 30000, what: `the result of ${id}` })
    frame = sim.record().find((e) => e.kind === 'ws-out' && e.frame?.type === 'task' && e.frame.inferenceId === id).frame
  })
  after(async () => {
    await client?.stop()
    await proxy?.close()
    await sim?.close()
  })

  test('every file of the model download goes through the proxy', () => {
    const fetched = proxy.record().filter((r) => r.method === 'GET').map((r) => r.url)
    for (const file of row.files) assert.ok(fetched.includes(file.downloadUrl), `${file.filename} went direct`)
  })

  test('the synthesis product is uploaded through the proxy', () => {
    assert.equal(result.success, true, JSON.stringify(result))
    const upload = new URL(frame.outputMediaUrl)
    const puts = proxy.record().filter((r) => r.method === 'PUT' && new URL(r.url).pathname === upload.pathname)
    assert.equal(puts.length, 1, 'the upload went direct')
  })

  test('the engine on loopback is reached directly', () => {
    assert.equal(result.success, true, JSON.stringify(result))
    const simHost = new URL(sim.api).host
    assert.deepEqual(proxy.record().filter((r) => r.host !== simHost), [], 'the proxy carried requests not meant for the platform')
  })

  test('an upload to a private address is refused here, never handed to the proxy to make', async () => {
    const before = proxy.record().length
    const sent = await simControl(sim, '/tasks', {
      model: SPEECH, mode: 'synthesis', fields: { text: '你好', outputMediaUrl: 'http://10.1.2.3:9/admin', options: {} },
    })
    const [id] = sent.inferenceIds
    const refused = await until(() => {
      const r = sim.record().find((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result' && e.frame.inferenceId === id)
      return { done: !!r, value: r?.frame }
    }, { timeoutMs: 30000, what: `the result of ${id}` })
    assert.equal(refused.success, false)
    assert.equal(refused.errorMessage, '产物上传失败: 目标地址不是公网地址，已拒绝连接')
    assert.deepEqual(proxy.record().slice(before), [])
  })
})
