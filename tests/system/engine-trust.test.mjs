// The client runs engine programs and talks to them as the owner; neither
// may be someone else's. An engine folder that another user owns or can
// write is refused at load; the engines are reached on 127.0.0.1 only, so a
// listener another user puts on [::1] at the engine's port hears nothing,
// also once the engine is killed, which the watchdog still declares dead in
// time. Time runs at a fiftieth: a watchdog period is 200 ms.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, chownSync, statSync } from 'node:fs'
import http from 'node:http'
import { dirname } from 'node:path'
import { setLlamaKnobs } from './lib/fake-engine-files.mjs'
import { portArgument, processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { CHAT_MODEL, call, loadModel, prepareNode, sendTasks, until, waitAnswered, waitJoined } from '../../tools/demo/road.mjs'

const SCALE = 0.02
const OTHER_UID = 12345  // no account needed: only the owner's number matters
const USERS_GID = 100    // a group that is not the owner's own
const unsafeWrite = (path, mode) =>
  `引擎目录不安全：${path} 可被其他用户写入（权限 ${mode.toString(8).padStart(4, '0')}），已拒绝运行其中的引擎程序；请执行 chmod go-w 去掉组和其他用户的写权限后重试`
const unsafeOwner = (path) => `引擎目录不安全：${path} 的属主不是当前用户或 root，已拒绝运行其中的引擎程序`

describe('engines are the owner\'s own', () => {
  let sim
  let client
  let prepared
  let program

  const frames = (type, from = 0) =>
    sim.record().slice(from).filter((e) => e.kind === 'ws-in' && e.frame?.type === type).map((e) => e.frame)

  before(async () => {
    ;({ sim, client } = await startSimAndClient({
      settings: { remoteConfig: { heartbeat: { intervalSec: 1 } } },
      timeScale: SCALE,
      uiLineTimeoutMs: 60000,
    }))
    prepared = await prepareNode(client)
    program = prepared.enginePath
    setLlamaKnobs(client.paths, { ready_delay_ms: 0, token_delay_ms: 2 })
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
  })

  test('an engine folder another user owns or can write is refused at load', async () => {
    const folder = dirname(program)
    const root = dirname(folder)
    const original = (path) => ({ path, mode: statSync(path).mode & 0o7777, uid: statSync(path).uid, gid: statSync(path).gid })
    const cases = [
      ['the kind folder writable by others', folder, (p) => chmodSync(p, 0o757), unsafeWrite(folder, 0o757)],
      ['the engine root writable by others', root, (p) => chmodSync(p, 0o777), unsafeWrite(root, 0o777)],
      ['the program writable by a shared group', program, (p) => { chownSync(p, 0, USERS_GID); chmodSync(p, 0o775) }, unsafeWrite(program, 0o775)],
      ['the kind folder owned by another user', folder, (p) => chownSync(p, OTHER_UID, OTHER_UID), unsafeOwner(folder)],
      ['the program owned by another user', program, (p) => chownSync(p, OTHER_UID, OTHER_UID), unsafeOwner(program)],
    ]
    const failures = []
    for (const [what, path, spoil, text] of cases) {
      const was = original(path)
      spoil(path)
      let answer
      try {
        answer = await client.invoke('load_model', {
          modelName: prepared.row.name, modelFiles: prepared.row.files.map(({ filename, role }) => ({ filename, role })),
          engineType: prepared.row.engineType,
        })
        if (answer.ok) failures.push(`${what}: loaded`)
        else if ((answer.value?.message ?? answer.value) !== text) failures.push(`${what}: ${JSON.stringify(answer.value)}`)
        else if (processesUnder(client.paths.home).length) failures.push(`${what}: an engine was started`)
      } finally {
        chownSync(was.path, was.uid, was.gid)
        chmodSync(was.path, was.mode)
        // What loaded anyway goes, so each case meets the same start.
        if (answer?.ok) await call(client, 'unload_model', { modelName: prepared.row.name })
      }
    }
    assert.deepEqual(failures, [])
  })

  test('a listener on [::1] at the engine\'s port hears nothing; a killed engine is declared dead in time', async () => {
    const cursor = sim.record().length
    await loadModel(client, prepared.row)
    await waitJoined(client, sim, CHAT_MODEL)
    const [engine] = processesUnder(client.paths.home)
    const port = portArgument(engine)
    const heard = []
    const squatter = http.createServer((req, res) => {
      heard.push(`${req.method} ${req.url}`)
      req.resume()
      res.writeHead(200, { 'content-type': 'application/json' }).end('{"status":"ok"}')
    })
    await new Promise((resolve) => squatter.listen(port, '::1', resolve))
    try {
      const { inferenceIds } = await sendTasks(sim, { count: 3 })
      await waitAnswered(sim, inferenceIds, 30000)
      const results = frames('task_result', cursor).filter((r) => inferenceIds.includes(r.inferenceId))
      assert.ok(results.every((r) => r.success), JSON.stringify(results))

      const killedAt = sim.record().length
      process.kill(engine.pid, 'SIGKILL')
      const started = Date.now()
      await until(() => ({ done: frames('model_status', killedAt).some((m) => m.status === 'error') }),
        { timeoutMs: 30000, what: 'the engine declared dead' })
      // Its exit is seen at once, whatever answers on [::1]; at the latest
      // within three probe periods of 200 ms, plus the probes themselves.
      assert.ok(Date.now() - started < 3 * 200 + 3 * 2000 + 1500, `dead after ${Date.now() - started} ms`)
      const reason = '引擎进程已退出（信号 9）'
      assert.deepEqual(frames('client_error_report', killedAt).filter((r) => r.errorType === 'engine_down').map((r) => r.message),
        [`${CHAT_MODEL}: ${reason}`])
      assert.deepEqual(heard, [], 'requests reached the listener on [::1]')
    } finally {
      await new Promise((r) => squatter.close(r))
    }
  })
})
