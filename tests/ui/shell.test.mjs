// The frame around the pages in Chromium: the sidebar and its pages, the
// login gate on an expired login, the forced and the optional update.
import { test, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { clientCopy, makeKeyPair, restartProbe, setRelease, signFile } from '../system/lib/updates.mjs'
import { screenshotPath } from './lib/browser.mjs'
import { control, nextTab, openApp, sidebarButton, sidebarLabels, smsLogin, waitForText, waitUntil } from './lib/app.mjs'

let sim
let dir
let keys

before(async () => {
  sim = await startSimulator({ prebuildPackages: false })
  dir = mkdtempSync(join(tmpdir(), 'velmorastic-ui-shell-'))
  keys = makeKeyPair(dir)
})
after(async () => {
  await sim?.close()
  if (dir) rmSync(dir, { recursive: true, force: true })
})
beforeEach(async () => {
  await control(sim, '/reset', {})
})

const forcingPolicy = { versionPolicy: { minVersion: '0.5.0', latestVersion: '0.5.1', downloadUrl: 'https://download.example/velmorastic-0.5.1' } }

test('sidebar: six pages in order, each made current by a click; an expired login returns to the login screen', async () => {
  const app = await openApp(sim)
  const { page, client } = app
  try {
    await smsLogin(page)
    const labels = await page.locator('nav.sidebar .side-label').allTextContents()
    assert.deepEqual(labels, sidebarLabels)
    const version = page.getByTestId('app-version')
    await version.waitFor()
    assert.equal(await version.textContent(), 'v0.4.9')
    assert.equal(await page.getByTestId('node-dot').getAttribute('title'), '未共享')

    for (const label of [...sidebarLabels.slice(1), sidebarLabels[0]]) {
      await sidebarButton(page, label).click()
      assert.equal(await sidebarButton(page, label).getAttribute('aria-current'), 'page', label)
      assert.equal(await page.locator('nav.sidebar [aria-current="page"]').count(), 1)
      // The home and models pages head their content differently; the others show their title.
      if (!['首页', '模型'].includes(label)) assert.equal(await page.locator('section.page h1.page-title').textContent(), label)
    }
    await sidebarButton(page, '账户').click()

    // Every token dies; the next platform call finds the login gone.
    await control(sim, '/tokens', { expire: 'all' })
    const policy = await client.invoke('get_version_policy')
    assert.equal(policy.ok, false)
    await client.waitForEvent('auth-expired')
    const box = page.locator('.box-danger')
    await box.waitFor({ timeout: 15000 })
    assert.equal(await box.textContent(), '登录已过期，请重新登录')
    assert.equal(await page.getByPlaceholder('手机号').isVisible(), true)

    // The page chosen before survives the new login.
    await smsLogin(page)
    assert.equal(await sidebarButton(page, '账户').getAttribute('aria-current'), 'page')
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})

test('a policy that demands an update blocks every page, also after later events', async () => {
  await control(sim, '/settings', forcingPolicy)
  const app = await openApp(sim)
  const { page, client } = app
  try {
    await smsLogin(page, { until: '[data-testid="forced-update"]' })
    const forced = page.getByTestId('forced-update')
    assert.equal(await page.locator('.panel-title').textContent(), '必须更新到新版本')
    assert.equal(await page.locator('.panel-text').textContent(), '当前版本已无法继续使用，请更新到 v0.5.1 后重新进入。')
    assert.equal(await page.locator('nav.sidebar').count(), 0)
    await page.screenshot({ path: screenshotPath('forced-update.png') })

    // A deep link from a second start and a fresh login state change nothing.
    const second = await client.runSecond(['velmorastic://wechat?wechat_bind=success'])
    assert.equal(second.code, 0)
    await client.waitForEvent('deep-link://new-url')
    await page.waitForTimeout(500)
    assert.equal(await forced.isVisible(), true)
    assert.equal(await page.locator('nav.sidebar').count(), 0)
  } finally {
    await app.close()
  }
})

test('a failing version policy lets the user in', async () => {
  await control(sim, '/script', { endpoint: '/supplier-client/version-policy', replies: [{ status: 500, code: 50000, message: '服务繁忙' }] })
  const app = await openApp(sim)
  try {
    await smsLogin(app.page)
    // The policy is asked for beside the first page, which may come first on a slow machine.
    const asked = () => sim.record().filter((e) => e.kind === 'http' && e.path === '/vmx/supplier-client/version-policy')
    await waitUntil(() => asked().some((e) => e.status !== null), 'the version policy is answered')
    await app.page.waitForTimeout(300)
    assert.equal(await app.page.locator('h1.page-title').textContent(), '首页')
    assert.equal(await app.page.getByTestId('forced-update').count(), 0)
    assert.equal(asked().length, 1)
  } finally {
    await app.close()
  }
})

test('forced update: a wrongly signed package is refused with a manual download link; a signed one installs and restarts', async () => {
  await control(sim, '/settings', forcingPolicy)
  const home = mkdtempSync(join(dir, 'forced-'))
  const marker = join(home, 'restarted')
  const pkg = restartProbe(home, marker)
  const stranger = makeKeyPair(home, 'stranger')
  await setRelease(sim, { version: '0.5.1', file: pkg, signature: signFile(stranger, pkg) })
  const app = await openApp(sim, { binary: clientCopy(home), env: { VELMORASTIC_UPDATER_PUBKEY: keys.pubkey } })
  const { page } = app
  try {
    await smsLogin(page, { until: '[data-testid="forced-update"]' })
    const button = page.getByRole('button', { name: '立即更新' })
    await button.click()
    await waitForText(page, '更新失败：更新包签名所用密钥与更新公钥不符，已拒绝安装')
    assert.equal(await button.isEnabled(), true)
    // Headless the page opens the download itself and keeps a link to it.
    const download = 'https://download.example/velmorastic-0.5.1'
    const tab = await nextTab(page, download)
    await page.getByRole('button', { name: '前往手动下载' }).click()
    assert.deepEqual(await tab(), { url: download, hasOpener: false })
    assert.equal(await page.getByRole('link', { name: '未自动打开？点此在新标签页打开' }).getAttribute('href'), download)
    assert.deepEqual(app.opened(), [], 'xdg-open is not run')
    await page.screenshot({ path: screenshotPath('forced-update-refused.png') })

    await setRelease(sim, { version: '0.5.1', file: pkg, signature: signFile(keys, pkg) })
    await button.click()
    await waitForText(page, '更新完成，即将重启…')
    const exit = await new Promise((resolve) => {
      if (app.client.proc.exitCode !== null) resolve(app.client.proc.exitCode)
      else app.client.proc.once('exit', (code) => resolve(code))
    })
    assert.equal(exit, 0)
    assert.equal(readFileSync(marker, 'utf8'), '--headless\n')
  } finally {
    await app.close()
  }
})

test('an optional update: the sidebar version offers it, the dialog opens only on request', async () => {
  const pkg = restartProbe(dir, join(dir, 'never'))
  await setRelease(sim, { version: '0.5.0', file: pkg, signature: signFile(keys, pkg) })
  const app = await openApp(sim, { env: { VELMORASTIC_UPDATER_PUBKEY: keys.pubkey } })
  const { page } = app
  try {
    await smsLogin(page)
    const version = page.locator('button.side-version')
    await version.waitFor({ timeout: 15000 })
    assert.equal(await version.getAttribute('title'), '可更新到 v0.5.0')
    assert.equal(await page.getByRole('dialog').count(), 0, 'never opens by itself')
    await version.click()
    const dialog = page.getByRole('dialog')
    await dialog.waitFor()
    assert.equal(await dialog.locator('.panel-text').textContent(), '可更新到 v0.5.0，更新完成将自动重启应用。')
    assert.equal(await dialog.locator('.box-warning').count(), 0, 'not sharing: no warning')
    await page.screenshot({ path: screenshotPath('update-dialog.png') })
    await dialog.getByRole('button', { name: '稍后再说' }).click()
    assert.equal(await page.getByRole('dialog').count(), 0)
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})
