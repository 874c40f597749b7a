// The desktop window under Xvfb (with openbox as the window manager, so the
// close request comes the way the title bar's close button sends it): it
// shows the page, closing hides it while the client keeps running, a second
// start with --show brings it back, SIGTERM ends the client. With the window
// the opener hands URLs and the log folder to the system (xdg-open).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { BridgeClient } from '../../tools/bridge-client.mjs'
import { clientEnv, clientPaths, runClient } from '../system/lib/client.mjs'
import { fakeOpener, freePort } from './lib/app.mjs'
import { screenshotPath } from './lib/browser.mjs'
import { desktopBinary, desktopSkipReason } from './lib/desktop-build.mjs'

const title = 'Velmorastic velmorastic'
const tools = ['xvfb-run', 'openbox', 'wmctrl', 'xwininfo', 'import']

const skip = desktopSkipReason(tools, /libwebkit2gtk/, 'the desktop window')

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function until(what, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(200)
  }
}

function alive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

test('the window shows the page; closing hides it and the client keeps running', { skip, timeout: 120000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmorastic-win-'))
  const opener = fakeOpener(home)
  const env = clientEnv(home, { PATH: `${opener.bin}:${process.env.PATH}` })
  const paths = clientPaths(home)
  // A fixed port keeps the launch token in a file beside the instance socket,
  // where this test reads it to call the bridge as the window's page does.
  const port = await freePort()
  const info = join(home, 'x11')
  // Runs inside xvfb-run: note the display, start the window manager, then
  // become the client (same pid).
  writeFileSync(join(home, 'inner.sh'), [
    '#!/bin/sh',
    `printf '%s\\n%s\\n%s\\n' "$DISPLAY" "$XAUTHORITY" "$$" > '${info}.tmp' && mv '${info}.tmp' '${info}'`,
    'openbox >/dev/null 2>&1 &',
    'sleep 0.5',
    `exec '${desktopBinary}' --ui-port ${port}`,
    '',
  ].join('\n'))
  const xvfb = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'sh', join(home, 'inner.sh')], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  })
  let stderr = ''
  xvfb.stderr.on('data', (d) => (stderr += d))
  const exited = new Promise((resolve) => xvfb.once('exit', (code, signal) => resolve({ code, signal })))

  try {
    const [display, xauthority, pidText] = await until('the X display', () =>
      existsSync(info) ? readFileSync(info, 'utf8').trim().split('\n') : null)
    const pid = Number(pidText)
    const x = { ...env, DISPLAY: display, XAUTHORITY: xauthority }
    const mapState = () => {
      try {
        const out = execFileSync('xwininfo', ['-name', title], { env: x, encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] })
        return /Map State: (\w+)/.exec(out)?.[1]
      } catch {
        return null
      }
    }

    await until('the window', () => mapState() === 'IsViewable')
    const geometry = execFileSync('xwininfo', ['-name', title], { env: x, encoding: 'utf8' })
    assert.match(geometry, /Width: 1100/)
    assert.match(geometry, /Height: 720/)
    // The page in the window has connected to the bridge and asked for the version.
    await until('the page', () => existsSync(paths.log) && readFileSync(paths.log, 'utf8').includes('page connected'))
    await sleep(1500)  // WebKit's first frames may still be blank
    const shot = screenshotPath('window.png')
    execFileSync('import', ['-window', 'root', shot], { env: x })
    assert.ok(existsSync(shot))

    const tokenFile = readdirSync(join(home, 'run')).find((f) => f.endsWith(`.bridge-${port}`))
    assert.ok(tokenFile, 'the kept launch token')
    const token = readFileSync(join(home, 'run', tokenFile), 'utf8')
    const bridge = await BridgeClient.connect(`http://127.0.0.1:${port}/#token=${token}`)
    try {
      const url = 'https://example.com/wechat/qr?state=1'
      assert.deepEqual((await bridge.invoke('opener_open_url', { url })).value, { opened: true })
      const logs = join(paths.roaming, 'logs')
      assert.deepEqual((await bridge.invoke('open_log_dir')).value, { opened: true, path: logs })
      await until('xdg-open', () => opener.opened().length === 2, 10000)
      assert.deepEqual(opener.opened().sort(), [logs, url].sort())
    } finally {
      bridge.close()
    }

    execFileSync('wmctrl', ['-c', title], { env: x })
    await until('the window to hide', () => mapState() === 'IsUnMapped', 10000)
    await sleep(1000)
    assert.ok(alive(pid), 'the client keeps running with its window hidden')

    const second = await runClient(['--show'], x, { binary: desktopBinary })
    assert.equal(second.code, 0, second.stderr)
    await until('the window to come back', () => mapState() === 'IsViewable', 10000)

    process.kill(pid, 'SIGTERM')
    const result = await Promise.race([exited, sleep(15000).then(() => null)])
    assert.ok(result, 'the client ends on SIGTERM')
    assert.equal(result.code, 0, stderr)
  } finally {
    if (xvfb.exitCode === null) {
      try {
        process.kill(-xvfb.pid, 'SIGKILL')
      } catch {}
    }
    rmSync(home, { recursive: true, force: true })
  }
})
