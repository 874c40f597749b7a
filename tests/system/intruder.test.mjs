// Another account of the machine against the owner's client: a listener on
// the fixed page port while the client restarts in place, and a runtime
// folder in /tmp made before the client's. (The page's side of the port,
// with a real browser, is tests/ui/intruder.test.mjs.)
import { describe, test, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { chmodSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildDir, clientBinary, repoRoot, startClient } from './lib/client.mjs'
import { createIntruder, intruderSkip } from './lib/intruder.mjs'
import { clientCopy } from './lib/updates.mjs'
import { BridgeClient } from '../../tools/bridge-client.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

function freePort() {
  return new Promise((resolve) => {
    const server = createServer()
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

// The outermost of these paths that lie under /tmp.
function underTmp(paths) {
  const inTmp = [...new Set(paths.map((p) => resolve(p)))].filter((p) => p.startsWith('/tmp/'))
  return inTmp.filter((p) => !inTmp.some((q) => q !== p && p.startsWith(`${q}/`)))
}

async function until(check, what, timeoutMs) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = check()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

// A client started from a copy whose relaunch can be held at its start: the
// copy's path is replaced (as an update replaces it) by a script that waits
// for `release()` and then runs the build's client. Between the old process
// letting its port go and the new one asking for it there is then all the
// time a squatter needs, however the cores are shared.
async function startHeldRelaunchClient(options) {
  const dir = mkdtempSync(join(tmpdir(), 'velmorastic-relaunch-'))
  const copy = clientCopy(dir)
  const go = join(dir, 'go')
  let client
  try {
    client = await startClient({ ...options, binary: copy })
  } catch (e) {
    rmSync(dir, { recursive: true, force: true })
    throw e
  }
  const held = `${copy}.held`
  writeFileSync(held, `#!/bin/sh\n# Waits at most a minute for the test.\nfor i in $(seq 1200); do [ -e '${go}' ] && break; sleep 0.05; done\nexec '${clientBinary}' "$@"\n`)
  chmodSync(held, 0o755)
  renameSync(held, copy)
  return {
    client,
    release: () => writeFileSync(go, ''),
    async stop() {
      await client.stop()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

describe('another user of the machine', { skip: intruderSkip }, () => {
  let intruder
  after(() => intruder?.remove())

  test('a relaunch that finds its fixed port taken waits, says so, and serves there once it is free', async () => {
    intruder ??= createIntruder()
    const port = await freePort()
    const held = await startHeldRelaunchClient({ args: ['--ui-port', String(port)] })
    const c = held.client
    try {
      // Held until the restarted client has met it (or ended).
      const squat = intruder.squat(port, { holdMs: 60000 })
      let exitCode = null
      c.proc.once('exit', (code) => (exitCode = code))
      assert.equal((await c.invoke('app_relaunch')).ok, true)
      await squat.listening
      held.release()
      const taken = new RegExp(`127\\.0\\.0\\.1:${port} is taken; waiting`)
      await until(() => taken.test(c.stderr()) || exitCode !== null, 'the restarted client at its listen', 30000)
      squat.stop()
      await squat.done
      assert.equal(exitCode, null, `the restarted client stays: ${c.stderr()}`)
      assert.match(c.stderr(), taken)
      const urls = () => [...c.stdout().matchAll(/^UI: (\S+)$/gm)].map((m) => m[1])
      await until(() => urls().length === 2, 'the relaunched client up again', 30000)
      assert.equal(urls()[1], urls()[0], 'same port, same token')
      const page = await BridgeClient.connect(urls()[1])
      assert.equal((await page.invoke('get_app_version')).value, '0.4.9')
      page.close()
    } finally {
      await held.stop()
    }
  })

  test('a relaunch whose port stays taken leaves a plain message on the error output and in the log', async () => {
    intruder ??= createIntruder()
    const port = await freePort()
    // The wait for the port (20 s) runs at a tenth.
    const held = await startHeldRelaunchClient({ args: ['--ui-port', String(port)], env: { VELMORASTIC_TIME_SCALE: '0.1' } })
    const c = held.client
    try {
      // Held until the test lets go, well past the restarted client's wait.
      const squat = intruder.squat(port, { holdMs: 120000 })
      const exited = new Promise((resolve) => c.proc.once('exit', (code) => resolve(code)))
      assert.equal((await c.invoke('app_relaunch')).ok, true)
      await squat.listening
      held.release()
      assert.equal(await exited, 1)
      const plain = `客户端无法启动：界面端口 127.0.0.1:${port} 已被其他程序占用。请关闭占用该端口的程序后重新启动客户端。`
      assert.ok(c.stderr().includes(plain), c.stderr())
      assert.ok(readFileSync(c.paths.log, 'utf8').includes(plain), 'the log says it too')
      squat.stop()
      await squat.done
    } finally {
      await held.stop()
    }
  })

  test('without XDG_RUNTIME_DIR, a /tmp folder another user made first leaves the single-instance lock on', () => {
    intruder ??= createIntruder()
    // A /tmp of its own, so nothing on the machine meets the folder made here.
    // A checkout or build that lives in /tmp itself is opened before the new
    // /tmp covers it and bound back in at its own path.
    const kept = underTmp([repoRoot, buildDir])
    const script = [
      ...kept.map((path, i) => `exec ${3 + i}<"${path}"`),
      'mount -t tmpfs tmpfs /tmp',
      ...kept.flatMap((path, i) => [`mkdir -p "${path}"`, `mount --no-canonicalize --bind /proc/self/fd/${3 + i} "${path}"`,
        `exec ${3 + i}<&-`]),
      `setpriv --reuid=${intruder.uid} --regid=${intruder.gid} --clear-groups -- mkdir -m 0777 /tmp/velmorastic-${process.getuid()}`,
      `exec "${process.execPath}" "${join(here, 'lib/two-starts.mjs')}"`,
    ].join(' && ')
    const out = execFileSync('unshare', ['-m', '--propagation', 'private', 'sh', '-c', script], {
      env: { ...process.env },
      timeout: 90000,
    }).toString()
    const result = JSON.parse(out.trim().split('\n').pop())
    assert.equal(result.firstUp, true, result.firstStderr)
    assert.equal(result.second.code, 0, `the second start hands over: ${JSON.stringify(result.second)}`)
    assert.doesNotMatch(result.second.stdout, /^UI: /m, 'no second client')
    assert.equal(result.handedOver, true, 'the first client took the command line')
  })
})
