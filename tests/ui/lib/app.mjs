// The page as a user meets it: the real client against the simulator, its
// page in Chromium, and a stand-in for the system browser (xdg-open) that
// records what the client asked it to open.
//
//   const app = await openApp(sim, { env })
//   await app.page.getByPlaceholder('手机号').fill('13800138000')
//   app.opened()            // URLs handed to the system browser
//   await app.close()
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { afterEach } from 'node:test'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import jsQR from 'jsqr'
import { startClient } from '../../system/lib/client.mjs'
import { openBrowser } from './browser.mjs'

export const SMS_CODE = '123456'
export const PHONE = '13800138000'

// A folder with an xdg-open that only writes its argument to a log;
// opened() reads the arguments back.
export function fakeOpener(dir) {
  const bin = join(dir, 'opener-bin')
  mkdirSync(bin, { recursive: true })
  const log = join(dir, 'opened.txt')
  const script = join(bin, 'xdg-open')
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`)
  chmodSync(script, 0o755)
  return { bin, opened: () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : []) }
}

// The end of the client's log of each app closed during the running test,
// written out when the test fails: the client's home goes with the app.
const logLinesKept = 60
let closedLogs = []
afterEach((t) => {
  const logs = closedLogs
  closedLogs = []
  if (t.passed) return
  for (const lines of logs) {
    process.stderr.write(`client log of "${t.name}", its last ${lines.length} lines:\n`)
    for (const line of lines) process.stderr.write(`client log | ${line}\n`)
  }
})

function lastLines(file, count) {
  if (!existsSync(file)) return ['(no log written)']
  return readFileSync(file, 'utf8').trimEnd().split('\n').slice(-count)
}

export async function openApp(sim, { env = {}, binary, viewport, beforeLoad } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'velmorastic-ui-'))
  const opener = fakeOpener(dir)
  const client = await startClient({
    binary,
    env: { VELMORASTIC_API_BASE: sim.api, PATH: `${opener.bin}:${process.env.PATH}`, ...env },
  })
  const browser = await openBrowser()
  const page = await browser.context.newPage()
  if (viewport) await page.setViewportSize(viewport)
  const problems = []
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
  page.on('pageerror', (e) => problems.push(String(e)))
  if (beforeLoad) await beforeLoad(page)
  await page.goto(client.url)
  return {
    client,
    page,
    problems,
    opened: opener.opened,
    async close() {
      await browser.close()
      closedLogs.push(lastLines(client.paths.log, logLinesKept))
      await client.stop()
      rmSync(dir, { recursive: true, force: true })
    },
  }
}

// Logs in by SMS through the login screen and waits for what follows (the
// main layout unless told otherwise).
export async function smsLogin(page, { phone = PHONE, until = 'nav.sidebar' } = {}) {
  await page.getByPlaceholder('手机号').fill(phone)
  await page.getByPlaceholder('验证码').fill(SMS_CODE)
  await page.getByRole('button', { name: '登录', exact: true }).click()
  await page.locator(until).waitFor({ timeout: 15000 })
}

export const sidebarLabels = ['首页', '设置', '模型', '提现', '账户', '反馈']

export function sidebarButton(page, label) {
  return page.locator('nav.sidebar').getByRole('button', { name: label, exact: true })
}

export async function control(sim, path, body) {
  const res = await fetch(`${sim.control}${path}`, { method: 'POST', body: JSON.stringify(body) })
  if (!res.ok) throw new Error(`${path}: ${await res.text()}`)
  return res.json()
}

// Waits until the text is on the page (Chromium may still be laying it out).
export async function waitForText(page, text, timeout = 15000) {
  await page.getByText(text, { exact: false }).first().waitFor({ timeout })
}

// Waits until check() holds, e.g. on the simulator's record.
export async function waitUntil(check, what, timeoutMs = 15000) {
  for (const end = Date.now() + timeoutMs; !check(); await new Promise((r) => setTimeout(r, 50))) {
    if (Date.now() > end) throw new Error(`timed out waiting until ${what}`)
  }
}

// The text of the QR code drawn on a canvas, or null when none reads back.
export async function readQrCode(canvas) {
  const image = await canvas.evaluate((c) => {
    const { data, width, height } = c.getContext('2d').getImageData(0, 0, c.width, c.height)
    return { data: [...data], width, height }
  })
  return jsQR(Uint8ClampedArray.from(image.data), image.width, image.height)?.data ?? null
}

// The tab the page opens next with window.open, its URL's page answered by
// `body` instead of the network, and whether that tab can reach its opener.
export async function nextTab(page, urlPattern, body = '<p>opened</p>') {
  await page.context().route(urlPattern, (route) => route.fulfill({ contentType: 'text/html', body }))
  const tab = page.context().waitForEvent('page', { timeout: 15000 })
  return async () => {
    const opened = await tab
    await opened.waitForLoadState()
    return { url: opened.url(), hasOpener: await opened.evaluate(() => window.opener !== null) }
  }
}

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}
