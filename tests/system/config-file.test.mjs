// config.json when the disk does not cooperate: a folder that refuses the
// write, unreadable files found at one start after another, temporary files
// of killed writes, and folder settings that are no absolute folder, saved
// through the page or found in the file.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { clientPaths, startClient } from './lib/client.mjs'
import { refuseWrites } from './lib/refuse-writes.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { simControl } from '../../tools/demo/road.mjs'

describe('config.json', () => {
  let sim
  before(async () => { sim = await startSimulator({ port: 0, prebuildPackages: false }) })
  after(async () => { await sim?.close() })

  const freshHome = () => mkdtempSync(join(tmpdir(), 'velmorastic-sys-config-'))
  const start = (home) => startClient({ home, env: { VELMORASTIC_API_BASE: sim.api } })

  test('save_config_cmd answers the write error of a folder that refuses it and changes nothing in memory', async (t) => {
    const home = freshHome()
    const c = await start(home)
    let undo = null
    try {
      const before = readFileSync(c.paths.config, 'utf8')
      const configBefore = (await c.invoke('get_config')).value
      const chosen = join(home, 'my-models')
      mkdirSync(chosen)
      undo = refuseWrites(c.paths.roaming)
      if (!undo) return t.skip('no way to make a folder refuse root here')

      const answer = await c.invoke('save_config_cmd', { modelsDir: chosen, engineDir: '' })
      assert.equal(answer.ok, false, 'a write that failed is not answered as saved')
      assert.match(answer.value.message, /^保存配置失败: (Operation not permitted|Permission denied)$/)
      assert.deepEqual((await c.invoke('get_config')).value, configBefore, 'memory keeps what the file holds')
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

  test('temporary files of writes killed midway are gone after a start; other files stay', async () => {
    const home = freshHome()
    const paths = clientPaths(home)
    try {
      const first = await start(home)
      const models = (await first.invoke('get_config')).value.modelsDir
      await first.stop()
      const stale = [
        [paths.roaming, 'config.json.tmp-12345678901234567890'],
        [paths.roaming, 'config.json.tmp-7'],
        [paths.roaming, 'auth.json.tmp-998877'],
        [paths.local, 'machine_id.tmp-42'],
        [models, 'sim-chat-q4.gguf.download.json.tmp-31337'],
      ]
      // Not of our making: a word after the marker, no number, a number too long, no name before it.
      const kept = [
        [paths.roaming, 'config.json.tmp-backup'],
        [paths.roaming, 'config.json.tmp-'],
        [paths.roaming, 'config.json.tmp-123456789012345678901'],
        [paths.roaming, '.tmp-5'],
        [models, 'notes.tmp'],
      ]
      for (const [dir, name] of [...stale, ...kept]) writeFileSync(join(dir, name), 'x')
      mkdirSync(join(models, 'folder.tmp-1'))

      const again = await start(home)
      await again.stop()
      for (const [dir, name] of stale) assert.equal(existsSync(join(dir, name)), false, name)
      for (const [dir, name] of kept) assert.equal(existsSync(join(dir, name)), true, name)
      assert.equal(existsSync(join(models, 'folder.tmp-1')), true, 'a folder is not a temporary file')
      assert.ok(JSON.parse(readFileSync(paths.config, 'utf8')).modelsDir)
    } finally {
      rmSync(home, { recursive: true, force: true })
    }
  })

  test('a folder setting must be an absolute folder: anything else is refused and changes nothing', async () => {
    const home = freshHome()
    const c = await start(home)
    try {
      const file = join(home, 'a-file')
      writeFileSync(file, 'not a folder')
      const cases = [
        ['modelsDir', 'relative/not-a-dir', '模型目录必须是绝对路径: relative/not-a-dir'],
        ['modelsDir', '.', '模型目录必须是绝对路径: .'],
        ['engineDir', '..', '引擎目录必须是绝对路径: ..'],
        ['modelsDir', `${home}/with\u0000nul`, '模型目录包含非法字符'],
        ['engineDir', 'a\u0000', '引擎目录包含非法字符'],
        ['modelsDir', file, `模型目录不是文件夹: ${file}`],
        ['engineDir', file, `引擎目录不是文件夹: ${file}`],
      ]
      const fileBefore = readFileSync(c.paths.config, 'utf8')
      const configBefore = (await c.invoke('get_config')).value
      for (const [key, value, message] of cases) {
        // The other folder is a good one: a refusal must not save half the change.
        const args = { modelsDir: join(home, 'good-models'), engineDir: join(home, 'good-engines'), [key]: value }
        const answer = await c.invoke('save_config_cmd', args)
        assert.deepEqual([answer.ok, answer.value], [false, { message }], JSON.stringify(value))
        assert.equal(readFileSync(c.paths.config, 'utf8'), fileBefore, JSON.stringify(value))
        assert.deepEqual((await c.invoke('get_config')).value, configBefore, JSON.stringify(value))
      }

      const fresh = join(home, 'not-made-yet', 'models')
      assert.deepEqual(await c.invoke('save_config_cmd', { modelsDir: fresh, engineDir: '' }).then((a) => [a.ok, a.value]),
        [true, null])
      assert.equal(JSON.parse(readFileSync(c.paths.config, 'utf8')).modelsDir, fresh)
    } finally {
      await c.stop()
      rmSync(home, { recursive: true, force: true })
    }
  })
  test('folders in config.json that a save would refuse serve as the defaults for the run, with a warning', async () => {
    const cases = [
      { name: 'relative', modelsDir: 'rel-models', engineDir: 'rel-engines', warned: ['模型目录必须是绝对路径: rel-models', '引擎目录必须是绝对路径: rel-engines'] },
      { name: 'dot and dot-dot', modelsDir: '.', engineDir: '..', warned: ['模型目录必须是绝对路径: .', '引擎目录必须是绝对路径: ..'] },
      { name: 'NUL', modelsDir: '/tmp/with\u0000nul', engineDir: 'a\u0000', warned: ['模型目录包含非法字符', '引擎目录包含非法字符'] },
      { name: 'one of each', modelsDir: 'models', engineDir: '', warned: ['模型目录必须是绝对路径: models'] },
    ]
    const { url } = await simControl(sim, `/files/${encodeURIComponent('sim-chat-q4.gguf')}`)
    for (const c of cases) {
      const home = freshHome()
      const paths = clientPaths(home)
      // The working folder sits inside the home, so ".." is a folder of the test's own.
      const cwd = join(home, 'work', 'here')
      mkdirSync(cwd, { recursive: true })
      mkdirSync(paths.roaming, { recursive: true })
      const text = JSON.stringify({ modelsDir: c.modelsDir, engineDir: c.engineDir, llamaServerPath: '' }, null, 2)
      writeFileSync(paths.config, text)
      const client = await startClient({ home, cwd, env: { VELMORASTIC_API_BASE: sim.api } })
      try {
        const config = (await client.invoke('get_config')).value
        const defaults = (await client.invoke('get_default_paths')).value
        assert.deepEqual([config.modelsDir, config.engineDir], [defaults.modelsDir, defaults.engineDir], c.name)

        const files = [{ role: 'main', filename: 'sim-chat-q4.gguf', downloadUrl: url }]
        const answer = await client.invoke('download_model', { modelName: 'sim-chat-q4', files })
        assert.deepEqual([answer.ok, answer.value], [true, join(defaults.modelsDir, 'sim-chat-q4.gguf')], c.name)
        assert.ok(existsSync(join(defaults.modelsDir, 'sim-chat-q4.gguf')), c.name)

        assert.deepEqual(readdirSync(join(home, 'work')), ['here'], `${c.name}: nothing beside the working folder`)
        assert.deepEqual(readdirSync(cwd), [], `${c.name}: nothing in the working folder`)
        const log = readFileSync(paths.log, 'utf8')
        for (const warned of c.warned) {
          assert.ok(log.includes(`[warning] config.json: ${warned}，本次使用默认目录 `), `${c.name}: ${warned}\n${log}`)
        }
        assert.equal(readFileSync(paths.config, 'utf8').includes(JSON.stringify(c.modelsDir)), true,
          `${c.name}: the file keeps the value to correct`)
      } finally {
        await client.stop()
        rmSync(home, { recursive: true, force: true })
      }
    }
  })
})
