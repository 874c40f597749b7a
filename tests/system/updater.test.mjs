// The self-updater against the simulator's update endpoint: a release is
// installed only when its minisign signature holds for the build's key, then
// the client restarts as the new executable.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { startClient } from './lib/client.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { clientCopy, makeKeyPair, restartProbe, setRelease, sha256, signFile } from './lib/updates.mjs'

let sim
let dir
let keys
let otherKeys

before(async () => {
  sim = await startSimulator({ prebuildPackages: false })
  dir = mkdtempSync(join(tmpdir(), 'velmorastic-updater-'))
  keys = makeKeyPair(dir, 'release')
  otherKeys = makeKeyPair(dir, 'stranger')
})

after(async () => {
  await sim?.close()
  if (dir) rmSync(dir, { recursive: true, force: true })
})

// A client copy of its own that trusts `pubkey`.
async function updatableClient(pubkey = keys.pubkey) {
  const home = mkdtempSync(join(dir, 'client-'))
  const binary = clientCopy(home)
  const marker = join(home, 'restarted')
  const client = await startClient({
    binary,
    env: { VELMORASTIC_API_BASE: sim.api, VELMORASTIC_UPDATER_PUBKEY: pubkey },
  })
  return { client, binary, marker, home }
}

function leftovers(binary) {
  return readdirSync(dirname(binary)).filter((name) => name !== 'velmorastic')
}

async function progressOf(client, run) {
  const seen = []
  const off = client.listen('updater-progress', (p) => seen.push(p))
  const answer = await run()
  off()
  return { answer, seen }
}

describe('update check', () => {
  test('asks with this build target, arch and version; nothing newer gives null', async () => {
    await setRelease(sim, { version: '0.4.9', file: restartProbe(dir, '/dev/null'), signature: 'x' })
    const { client } = await updatableClient()
    try {
      const none = await client.invoke('updater_check')
      assert.deepEqual([none.ok, none.value], [true, null])
      const asked = sim.record().filter((e) => e.kind === 'http' && e.path === '/vmx/supplier-client/updater')
      assert.equal(asked.length, 1)
      assert.deepEqual(asked[0].query, { target: 'linux', arch: 'x86_64', current_version: '0.4.9' })
      assert.equal(asked[0].headers.authorization, undefined)
    } finally {
      await client.stop()
    }
  })

  test('a build without an update key still checks; only the install is refused, in words a user can act on', async () => {
    const file = restartProbe(dir, '/dev/null')
    const { client, binary } = await updatableClient('')
    const mark = sim.record().length
    try {
      const before = sha256(binary)
      await setRelease(sim, { version: '0.4.9', file, signature: signFile(keys, file) })
      const current = await client.invoke('updater_check')
      assert.deepEqual([current.ok, current.value], [true, null], 'at the latest version')

      await setRelease(sim, { version: '0.5.0', file, signature: signFile(keys, file) })
      const found = await client.invoke('updater_check')
      assert.deepEqual([found.ok, found.value?.version], [true, '0.5.0'])
      const { answer, seen } = await progressOf(client, () => client.invoke('updater_install', { version: '0.5.0' }))
      assert.deepEqual([answer.ok, answer.value],
        [false, { message: '此版本不能自行更新（构建时未配置更新公钥），请到平台官网下载新版本安装包手动安装' }])
      assert.deepEqual(seen, [], 'nothing is downloaded')
      assert.equal(sha256(binary), before)
      assert.deepEqual(leftovers(binary), [])
      const asked = sim.record().slice(mark).filter((e) => e.kind === 'http' && e.path.startsWith('/vmx/supplier-client/updater'))
      assert.equal(asked.length, 2, 'two checks, no package download')
    } finally {
      await client.stop()
    }
  })
})

describe('update leftovers', () => {
  test("a start removes the package an interrupted update left beside the program, and nothing else", async () => {
    const home = mkdtempSync(join(dir, 'leftovers-'))
    const binary = clientCopy(home)
    const folder = dirname(binary)
    const interrupted = ['.velmorastic.update-Qx81aZ', '.velmorastic.update-000000']
    const kept = ['.velmorastic.update-Qx81a', '.velmorastic.update-Qx81aZZ', '.other.update-Qx81aZ', 'velmorastic.update-Qx81aZ', 'notes.txt']
    for (const name of [...interrupted, ...kept]) writeFileSync(join(folder, name), 'part of a package')
    const client = await startClient({ binary, env: { VELMORASTIC_API_BASE: sim.api } })
    try {
      assert.deepEqual(leftovers(binary).sort(), [...kept].sort())
      const log = readFileSync(client.paths.log, 'utf8')
      for (const name of interrupted) {
        assert.ok(log.includes(`removed the package of an interrupted update: "${join(folder, name)}"`), `${name}\n${log}`)
      }
    } finally {
      await client.stop()
    }
  })
})

describe('update install', () => {
  test('refuses a package whose signature does not verify, and keeps the executable', async () => {
    const home = mkdtempSync(join(dir, 'bad-'))
    const file = restartProbe(home, join(home, 'never'))
    const tampered = join(home, 'tampered')
    writeFileSync(tampered, readFileSync(file, 'utf8') + '# changed after signing\n')
    const cases = [
      { name: 'signed by another key', file, signature: signFile(otherKeys, file), want: '更新包签名所用密钥与更新公钥不符，已拒绝安装' },
      { name: 'changed after signing', file: tampered, signature: signFile(keys, file), want: '更新包签名校验失败，已拒绝安装' },
      { name: 'legacy form, changed after signing', file: tampered, signature: signFile(keys, file, { legacy: true }), want: '更新包签名校验失败，已拒绝安装' },
      { name: 'unsigned', file, signature: '', want: '更新包未签名，已拒绝安装' },
      { name: 'not a signature', file, signature: 'untrusted comment: x\nnot base64\n', want: '更新包签名格式无效，已拒绝安装' },
    ]
    const { client, binary, marker } = await updatableClient()
    try {
      const before = sha256(binary)
      for (const c of cases) {
        await setRelease(sim, { version: '0.5.0', file: c.file, signature: c.signature })
        const found = await client.invoke('updater_check')
        assert.equal(found.value?.version, '0.5.0', c.name)
        const { answer, seen } = await progressOf(client, () => client.invoke('updater_install', { version: '0.5.0' }))
        assert.deepEqual([answer.ok, answer.value], [false, { message: c.want }], c.name)
        assert.deepEqual(seen.at(-1), { event: 'finished' }, `${c.name}: refused after the download`)
        assert.equal(sha256(binary), before, c.name)
        assert.deepEqual(leftovers(binary), [], `${c.name}: the staged package is removed`)
      }
      const version = await client.invoke('get_app_version')
      assert.equal(version.value, '0.4.9', 'the old client still runs')
      assert.equal(existsSync(marker), false)
    } finally {
      await client.stop()
    }
  })

  for (const legacy of [false, true]) {
    test(`installs a package signed in the ${legacy ? 'legacy' : 'prehashed'} form, then restarts into it`, async () => {
      const { client, binary, marker, home } = await updatableClient()
      try {
        const pkg = restartProbe(home, marker)
        await setRelease(sim, { version: '0.5.0', file: pkg, signature: signFile(keys, pkg, { legacy }) })
        const found = await client.invoke('updater_check')
        assert.deepEqual(found.value, { version: '0.5.0', currentVersion: '0.4.9', date: null, body: '修复若干问题' })

        const { answer, seen } = await progressOf(client, () => client.invoke('updater_install', { version: '0.5.0' }))
        assert.deepEqual([answer.ok, answer.value], [true, null])
        const size = statSync(pkg).size
        assert.deepEqual(seen[0], { event: 'started', contentLength: size })
        assert.equal(seen.filter((e) => e.event === 'progress').reduce((n, e) => n + e.chunkLength, 0), size)
        assert.deepEqual(seen.at(-1), { event: 'finished' })
        assert.equal(sha256(binary), sha256(pkg))
        assert.equal(statSync(binary).mode & 0o777, 0o755)
        assert.deepEqual(leftovers(binary), [])

        const restarted = await client.invoke('app_relaunch')
        assert.deepEqual([restarted.ok, restarted.value], [true, null])
        const exit = await new Promise((resolve) => client.proc.once('exit', (code) => resolve(code)))
        assert.equal(exit, 0)
        assert.equal(readFileSync(marker, 'utf8'), '--headless\n', 'the same process runs the new file with its arguments')
      } finally {
        await client.stop()
      }
    })
  }

  test('a restart without an update starts the client again in the same process', async () => {
    const { client } = await startSimAndClient({ sim })
    try {
      const restarted = await client.invoke('app_relaunch')
      assert.equal(restarted.ok, true)
      const deadline = Date.now() + 20000
      while ((client.stdout().match(/^UI: /gm) ?? []).length < 2 && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100))
      }
      const lines = client.stdout().match(/^UI: \S+$/gm) ?? []
      assert.equal(lines.length, 2, client.stdout() + client.stderr())
      assert.notEqual(lines[0], lines[1], 'a new bridge with a new token')
      assert.equal(client.proc.exitCode, null)
    } finally {
      const stopped = await client.stop()
      assert.equal(stopped.killed, false, 'the restarted client still ends on SIGTERM')
    }
  })
})
