// The tray under Xvfb with a tray host on a private session bus: the
// status-notifier watcher and a host that draws the items. The tray is read
// and driven the way a host does it, over D-Bus (gdbus): the item, its menu
// (dbusmenu) with the six entries, the mode entry checked as config.json says;
// a click on a mode entry switches the mode and the page's mode section
// follows, a switch from the page moves the check marks; the quit entry sends
// "app-quit", the page starts stopping the node and the client ends within
// about a second with no engine left. Without a tray host the client starts
// and runs all the same, and a host that comes later still gets the icon.
//
// Like the window test this needs a client built without sanitizers.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFile, execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { BridgeClient } from '../../tools/bridge-client.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { CHAT_MODEL, call, downloadModel, installEngine, loadModel, smsLogin, waitJoined } from '../../tools/demo/road.mjs'
import { clientEnv, clientPaths } from '../system/lib/client.mjs'
import { processesUnder } from '../system/lib/processes.mjs'
import { freePort } from './lib/app.mjs'
import { openBrowser, screenshotPath } from './lib/browser.mjs'
import { desktopBinary, desktopSkipReason } from './lib/desktop-build.mjs'

const run = promisify(execFile)
const tools = ['xvfb-run', 'openbox', 'dbus-run-session', 'gdbus', 'status-notifier-watcher', 'gtk-sni-tray-standalone']
const WATCHER = ['--dest', 'org.kde.StatusNotifierWatcher', '--object-path', '/StatusNotifierWatcher']
const MENU = [
  { label: '打开Velmorastic' },
  { separator: true },
  { label: '无感挂机（默认）', check: true },
  { label: '全力挂机', check: true },
  { separator: true },
  { label: '退出Velmorastic' },
]

const skip = desktopSkipReason(tools, /libayatana-appindicator3/, 'the tray')

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function until(what, check, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(200)
  }
}

// The desktop client on its own X display and session bus, the tray host
// first when asked for; inner.sh becomes the client (same pid).
async function startDesktop({ home, env: extra = {}, trayHost }) {
  const env = clientEnv(home, extra)
  const port = await freePort()
  const info = join(home, 'session')
  writeFileSync(join(home, 'inner.sh'), [
    '#!/bin/sh',
    `printf '%s\\n%s\\n%s\\n%s\\n' "$DISPLAY" "$XAUTHORITY" "$DBUS_SESSION_BUS_ADDRESS" "$$" > '${info}.tmp' && mv '${info}.tmp' '${info}'`,
    'openbox >/dev/null 2>&1 &',
    ...(trayHost ? [
      `status-notifier-watcher >'${join(home, 'watcher.log')}' 2>&1 &`,
      'sleep 0.5',
      `gtk-sni-tray-standalone >'${join(home, 'host.log')}' 2>&1 &`,
    ] : []),
    'sleep 0.5',
    `exec '${desktopBinary}' --ui-port ${port}`,
    '',
  ].join('\n'))
  const xvfb = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x800x24', 'dbus-run-session', '--', 'sh', join(home, 'inner.sh')], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  })
  let stderr = ''
  xvfb.stderr.on('data', (d) => (stderr += d))
  const exited = new Promise((resolve) => xvfb.once('exit', (code, signal) => resolve({ code, signal })))
  const [display, xauthority, bus, pidText] = await until('the X display and session bus', () =>
    existsSync(info) ? readFileSync(info, 'utf8').trim().split('\n') : null)
  const session = { ...env, DISPLAY: display, XAUTHORITY: xauthority, DBUS_SESSION_BUS_ADDRESS: bus }
  // A fixed-port client keeps its bridge token beside its instance socket.
  const token = await until('the bridge token', () => {
    const name = readdirSync(env.XDG_RUNTIME_DIR, { recursive: true }).find((f) => String(f).endsWith(`.bridge-${port}`))
    return name ? readFileSync(join(env.XDG_RUNTIME_DIR, String(name)), 'utf8').trim() : null
  })
  const url = `http://127.0.0.1:${port}/#token=${token}`
  const bridge = await until('the bridge', () => BridgeClient.connect(url).catch(() => null))
  return {
    pid: Number(pidText),
    session,
    url,
    bridge,
    paths: clientPaths(home),
    exited,
    stderr: () => stderr,
    invoke: (name, args) => bridge.invoke(name, args),
    kill() {
      bridge.close()
      if (xvfb.exitCode === null) {
        try {
          process.kill(-xvfb.pid, 'SIGKILL')
        } catch {}
      }
    },
  }
}

// gdbus prints strings in the locale's character set ("?" for what a C
// locale lacks); the menu's Chinese labels are read as UTF-8 whatever the
// caller's locale.
const gdbusEnv = (desktop) => ({ ...desktop.session, LC_ALL: 'C.UTF-8' })

async function gdbus(desktop, args) {
  const { stdout } = await run('gdbus', ['call', '--session', ...args], { env: gdbusEnv(desktop), encoding: 'utf8' })
  return stdout.trim()
}

// The bus name and object path of our status-notifier item, once registered.
// The standard list names an item "bus/path" (or the bus alone, at the
// default path); this watcher lists bus and path apart as well.
async function trayItem(desktop) {
  const property = (name) => gdbus(desktop, [...WATCHER, '--method', 'org.freedesktop.DBus.Properties.Get',
    'org.kde.StatusNotifierWatcher', name])
  const entries = await property('RegisteredSNIEntries').catch(() => null)
  if (entries !== null) {
    const pair = /\('([^']+)', '([^']+)'\)/.exec(entries)
    return pair ? { bus: pair[1], path: pair[2] } : null
  }
  const entry = /'([^']+)'/.exec(await property('RegisteredStatusNotifierItems'))?.[1]
  if (!entry) return null
  const slash = entry.indexOf('/')
  return slash < 0 ? { bus: entry, path: '/StatusNotifierItem' } : { bus: entry.slice(0, slash), path: entry.slice(slash) }
}

// What a missing item leaves to go on: the client's tray lines, what the
// watcher and the host printed, and what the watcher answers now.
function trayDiagnosis(error, desktop, home) {
  const read = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : '(none)')
  const lines = read(desktop.paths.log).split('\n').filter((l) => /tray/i.test(l))
  let answer
  try {
    answer = execFileSync('gdbus', ['call', '--session', ...WATCHER, '--method', 'org.freedesktop.DBus.Properties.GetAll',
      'org.kde.StatusNotifierWatcher'], { env: gdbusEnv(desktop), encoding: 'utf8', timeout: 5000 })
  } catch (e) {
    answer = String(e.stderr || e.message)
  }
  error.message += `\nclient: ${lines.join('\n')}\nstderr: ${desktop.stderr().slice(-4000)}\n` +
    `watcher: ${read(join(home, 'watcher.log')).slice(-2000)}\nhost: ${read(join(home, 'host.log')).slice(-2000)}\n` +
    `watcher answers: ${answer}`
  return error
}

async function itemProperty(desktop, item, name) {
  const out = await gdbus(desktop, ['--dest', item.bus, '--object-path', item.path, '--method',
    'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name])
  return /<(?:objectpath )?'(.*)'>/.exec(out)?.[1]
}

// The menu's top-level entries as the host reads them (dbusmenu GetLayout).
async function menuEntries(desktop, item, menuPath) {
  const out = await gdbus(desktop, ['--dest', item.bus, '--object-path', menuPath, '--method',
    'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]'])
  return [...out.matchAll(/<\((\d+), \{([^}]*)\}, (?:@av )?\[\]\)>/g)].map(([, id, props]) => {
    const text = (key) => new RegExp(`'${key}': <'([^']*)'>`).exec(props)?.[1]
    const number = (key) => new RegExp(`'${key}': <(\\d+)>`).exec(props)?.[1]
    return {
      id: Number(id),
      label: text('label'),
      separator: text('type') === 'separator',
      check: text('toggle-type') === 'checkmark',
      checked: number('toggle-state') === '1',
      visible: !/'visible': <false>/.test(props),
    }
  })
}

async function click(desktop, item, menuPath, entry) {
  await gdbus(desktop, ['--dest', item.bus, '--object-path', menuPath, '--method', 'com.canonical.dbusmenu.Event',
    String(entry.id), 'clicked', '<int32 0>', '0'])
}

const checkedLabels = (entries) => entries.filter((e) => e.check && e.checked).map((e) => e.label)
const modeEvents = (desktop, from) => desktop.bridge.events.slice(from)
  .filter((e) => e.name === 'concurrency-mode-changed').map((e) => e.payload.mode)
const savedMode = (paths) => JSON.parse(readFileSync(paths.config, 'utf8')).concurrencyMode

let sim
before(async () => {
  if (skip) return
  sim = await startSimulator({ port: 0 })
})
after(async () => {
  await sim?.close()
})

test('the tray: six entries, the mode as config.json says, mode clicks, the page agrees, quit ends the client', { skip, timeout: 240000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmorastic-tray-'))
  const paths = clientPaths(home)
  mkdirSync(paths.roaming, { recursive: true })
  writeFileSync(paths.config, JSON.stringify({ modelsDir: '', concurrencyMode: 'full' }))
  const desktop = await startDesktop({
    home,
    trayHost: true,
    env: { VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sim.ws, VELMORASTIC_TIME_SCALE: '0.05' },
  })
  let browser
  try {
    const item = await until('the tray item on the watcher', () => trayItem(desktop).catch(() => null))
      .catch((e) => { throw trayDiagnosis(e, desktop, home) })
    assert.equal(await itemProperty(desktop, item, 'Id'), 'velmorastic')
    assert.equal(await itemProperty(desktop, item, 'Title'), 'Velmorastic velmorastic')
    assert.equal(await itemProperty(desktop, item, 'Status'), 'Active')
    const menuPath = await itemProperty(desktop, item, 'Menu')
    assert.ok(menuPath, 'the item names its menu')

    let entries = await menuEntries(desktop, item, menuPath)
    assert.deepEqual(entries.map(({ label, separator, check }) => (separator ? { separator } : check ? { label, check } : { label })), MENU)
    assert.ok(entries.every((e) => e.visible), JSON.stringify(entries))
    assert.deepEqual(checkedLabels(entries), ['全力挂机'], 'checked as config.json says')
    const entry = (label) => entries.find((e) => e.label === label)

    // The page, in a browser on the same client, logged in.
    browser = await openBrowser()
    const page = await browser.context.newPage()
    await page.goto(desktop.url)
    await page.getByPlaceholder('手机号').fill('13800138000')
    await page.getByPlaceholder('验证码').fill('123456')
    await page.getByRole('button', { name: '登录', exact: true }).click()
    await page.locator('nav.sidebar').waitFor({ timeout: 15000 })
    const pressed = (name) => page.getByRole('button', { name }).getAttribute('aria-pressed')
    await until('the page showing full', async () => (await pressed(/全力挂机/)) === 'true')

    // From the tray.
    let mark = desktop.bridge.events.length
    await click(desktop, item, menuPath, entry('无感挂机（默认）'))
    await until('the switch to idle', () => modeEvents(desktop, mark).includes('idle'))
    assert.equal(savedMode(paths), 'idle')
    assert.equal(await call(desktop, 'get_concurrency_mode'), 'idle')
    entries = await menuEntries(desktop, item, menuPath)
    assert.deepEqual(checkedLabels(entries), ['无感挂机（默认）'])
    await until('the page showing idle', async () => (await pressed(/无感挂机/)) === 'true')
    assert.equal(await pressed(/全力挂机/), 'false')

    // From the page.
    mark = desktop.bridge.events.length
    await page.getByRole('button', { name: /全力挂机/ }).click()
    await until('the switch to full', () => modeEvents(desktop, mark).includes('full'))
    await until('the tray marks following', async () =>
      checkedLabels(await menuEntries(desktop, item, menuPath)).join() === '全力挂机')
    await page.screenshot({ path: screenshotPath('tray-mode-page.png') })
    execFileSync('import', ['-window', 'root', screenshotPath('tray-desktop.png')], { env: desktop.session })

    // A clicked mode entry that is already in force stays checked.
    mark = desktop.bridge.events.length
    await click(desktop, item, menuPath, entry('全力挂机'))
    await sleep(500)
    assert.deepEqual(modeEvents(desktop, mark), [])
    assert.deepEqual(checkedLabels(await menuEntries(desktop, item, menuPath)), ['全力挂机'])

    // An engine running for the quit.
    await smsLogin(desktop)
    await installEngine(desktop)
    await call(desktop, 'list_model_catalog')
    const { row } = await downloadModel(desktop, CHAT_MODEL)
    const loaded = await loadModel(desktop, row).catch((e) => {
      const log = join(paths.roaming, 'logs', 'llama-server.log')
      e.message += `\n${existsSync(log) ? readFileSync(log, 'utf8').split('\n').slice(-8).join('\n') : '(no engine log)'}`
      throw e
    })
    assert.equal(loaded, null)
    await waitJoined(desktop, sim, CHAT_MODEL)
    assert.equal(processesUnder(home).length, 1)
    const cursor = sim.record().length

    mark = desktop.bridge.events.length
    const quitAt = Date.now()
    await click(desktop, item, menuPath, entry('退出Velmorastic'))
    const result = await Promise.race([desktop.exited, sleep(5000).then(() => null)])
    const tookMs = Date.now() - quitAt
    assert.ok(result, 'the client ends after the quit entry')
    assert.equal(result.code, 0, desktop.stderr())
    assert.ok(tookMs < 2000, `ended after ${tookMs} ms`)
    assert.ok(desktop.bridge.events.slice(mark).some((e) => e.name === 'app-quit'), 'the page got "app-quit"')
    const draining = sim.record().slice(cursor).some((e) => e.kind === 'ws-in' && e.frame?.type === 'heartbeat' && e.frame.draining === true)
    assert.ok(draining, 'the page started stopping the node (the draining heartbeat)')
    await until('no engine left', () => processesUnder(home).length === 0, 5000)
  } finally {
    await browser?.close()
    desktop.kill()
    rmSync(home, { recursive: true, force: true })
  }
})

test('without a tray host the client starts, says so once and runs; a host that comes later gets the icon', { skip, timeout: 120000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmorastic-notray-'))
  const desktop = await startDesktop({ home, trayHost: false, env: { VELMORASTIC_API_BASE: sim.api } })
  let watcher
  try {
    assert.equal(await call(desktop, 'get_app_version'), '0.4.9')
    await until('the log line', () => existsSync(desktop.paths.log) && /no tray host/.test(readFileSync(desktop.paths.log, 'utf8')))
    await sleep(3000)
    assert.equal(await call(desktop, 'get_app_version'), '0.4.9', 'still running')
    let log = readFileSync(desktop.paths.log, 'utf8')
    assert.equal(log.match(/no tray host/g).length, 1, 'logged once')
    assert.match(log, /running with the main window/)
    assert.doesNotMatch(log, /tray host found/)

    // The watcher takes its bus name before it serves its object, so the
    // item's first registration, made the moment the name appears, fails.
    watcher = spawn('status-notifier-watcher', [], { env: desktop.session, stdio: 'ignore' })
    const item = await until('the tray item on the late watcher', () => trayItem(desktop).catch(() => null))
    assert.equal(await itemProperty(desktop, item, 'Id'), 'velmorastic')
    const menuPath = await itemProperty(desktop, item, 'Menu')
    const labels = (await menuEntries(desktop, item, menuPath)).filter((e) => !e.separator).map((e) => e.label)
    assert.deepEqual(labels, MENU.filter((e) => !e.separator).map((e) => e.label))
    await until('the found line', () => /tray host found/.test(readFileSync(desktop.paths.log, 'utf8')))
    log = readFileSync(desktop.paths.log, 'utf8')
    assert.equal(log.match(/no tray host/g).length, 1, 'still logged once')

    process.kill(desktop.pid, 'SIGTERM')
    const result = await Promise.race([desktop.exited, sleep(15000).then(() => null)])
    assert.ok(result, 'the client ends on SIGTERM')
    assert.equal(result.code, 0, desktop.stderr())
  } finally {
    watcher?.kill('SIGKILL')
    desktop.kill()
    rmSync(home, { recursive: true, force: true })
  }
})
