// config.json when the disk does not cooperate: a folder that refuses the
// write, and unreadable files found at one start after another.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { clientPaths, startClient } from './lib/client.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'

// Makes a folder refuse new entries, for root too (immutable where the file
// system has the flag, else without write permission); the returned function
// undoes it. Null when neither holds here.
function refuseWrites(dir) {
  if (spawnSync('chattr', ['+i', dir], { stdio: 'ignore' }).status === 0) {
    return () => spawnSync('chattr', ['-i', dir], { stdio: 'ignore' })
  }
  if (process.getuid() === 0) return null
  chmodSync(dir, 0o555)
  return () => chmodSync(dir, 0o755)
}

describe('config.json', () => {
  let sim
  before(async () => { sim = await startSimulator({ port: 0, prebuildPackages: false }) })
  after(async () => { await sim?.close() })

  const freshHome = () => mkdtempSync(join(tmpdir(), 'velmorastic-sys-config-'))
  const start = (home) => startClient({ home, env: { VELMORASTIC_API_BASE: sim.api } })

  test('save_config_cmd answers the write error of a folder that refuses it and keeps the value in memory', async (t) => {
    const home = freshHome()
    const c = await start(home)
    let undo = null
    try {
      const before = readFileSync(c.paths.config, 'utf8')
      const chosen = join(home, 'my-models')
      mkdirSync(chosen)
      undo = refuseWrites(c.paths.roaming)
      if (!undo) return t.skip('no way to make a folder refuse root here')

      const answer = await c.invoke('save_config_cmd', { modelsDir: chosen, engineDir: '' })
      assert.equal(answer.ok, false, 'a write that failed is not answered as saved')
      assert.match(answer.value.message, /^保存配置失败: (Operation not permitted|Permission denied)$/)
      assert.equal((await c.invoke('get_config')).value.modelsDir, chosen, 'the value stays in memory')
      assert.equal(readFileSync(c.paths.config, 'utf8'), before)
      assert.deepEqual(readdirSync(c.paths.roaming).filter((n) => n.includes('.tmp')), [], 'no temporary file is left')

      undo()
      undo = null
      assert.equal((await c.invoke('save_config_cmd', { modelsDir: chosen, engineDir: '' })).ok, true)
      assert.equal(JSON.parse(readFileSync(c.paths.config, 'utf8')).modelsDir, chosen)
    } finally {
      undo?.()
      await c.stop()
      rmSync(home, { recursive: true, force: true })
    }
  })

  test('each unreadable config.json is kept: a second one does not replace the first', async () => {
    const home = freshHome()
    const paths = clientPaths(home)
    try {
      const kept = []
      for (const text of ['{"modelsDir": broken', '[1, 2', 'not json at all']) {
        mkdirSync(paths.roaming, { recursive: true })
        writeFileSync(paths.config, text)
        const c = await start(home)
        await c.stop()
        kept.push(text)
        const copies = readdirSync(paths.roaming).filter((n) => n.startsWith('config.json.bad')).sort()
        assert.deepEqual(copies.map((n) => readFileSync(join(paths.roaming, n), 'utf8')).sort(), [...kept].sort())
        assert.equal(readFileSync(join(paths.roaming, 'config.json.bad'), 'utf8'), kept[0], 'the first copy keeps its name')
        assert.ok(existsSync(paths.config))
      }
    } finally {
      rmSync(home, { recursive: true, force: true })
    }
  })
})
