// The login screen in Chromium against the real client and the simulator:
// its layout, the input rules, SMS login and the WeChat QR login.
import { test, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { screenshotPath } from './lib/browser.mjs'
import { PHONE, SMS_CODE, control, nextTab, openApp, readQrCode, waitForText } from './lib/app.mjs'

let sim

before(async () => {
  sim = await startSimulator({ prebuildPackages: false })
})
after(async () => {
  await sim?.close()
})
beforeEach(async () => {
  await control(sim, '/reset', {})
})

const loginPosts = () => sim.record().filter((e) => e.kind === 'http' && e.path === '/vmx/auth/supplier/login')

test('login screen: both panels at 1100 px, the form alone at 800 px; SMS login lands on the home page', async () => {
  const app = await openApp(sim)
  const { page } = app
  try {
    const phone = page.getByPlaceholder('手机号')
    await phone.waitFor({ timeout: 15000 })
    const left = page.getByTestId('login-left')
    assert.equal(await left.isVisible(), true)
    await waitForText(page, '睡觉也在赚钱')
    await page.screenshot({ path: screenshotPath('login-1100.png') })
    await page.setViewportSize({ width: 800, height: 720 })
    assert.equal(await left.isVisible(), false)
    await page.screenshot({ path: screenshotPath('login-800.png') })
    await page.setViewportSize({ width: 1100, height: 720 })

    // Typed and pasted numbers keep only their digits, at most 11.
    await phone.pressSequentially('138 0013-800')
    const send = page.getByRole('button', { name: '发送验证码' })
    assert.equal(await phone.inputValue(), '1380013800')
    assert.equal(await send.isDisabled(), true, 'disabled at 10 digits')
    await phone.pressSequentially('0')
    assert.equal(await phone.inputValue(), '13800138000')
    assert.equal(await send.isEnabled(), true, 'enabled at exactly 11 digits')
    await phone.pressSequentially('9')
    assert.equal(await phone.inputValue(), '13800138000', 'a twelfth digit is dropped')
    await phone.fill('')
    await phone.fill('138 0013-8000')
    assert.equal(await phone.inputValue(), '13800138000')

    // Every label the button takes is noted: a busy machine may leave "60s"
    // on screen for less than a polling round.
    await page.evaluate(() => {
      const button = document.querySelector('.send-button')
      const labels = (window.sendLabels = [])
      new MutationObserver(() => labels.push(button.textContent)).observe(button, { childList: true, subtree: true, characterData: true })
    })
    await send.click()
    const countdown = page.locator('.send-button')
    await page.waitForFunction(() => window.sendLabels.some((l) => /^\d+s$/.test(l)))
    assert.equal((await page.evaluate(() => window.sendLabels)).find((l) => /^\d+s$/.test(l)), '60s')
    assert.equal(await countdown.isDisabled(), true)
    await page.waitForFunction(() => /^5\ds$/.test(document.querySelector('.send-button')?.textContent ?? ''), null, { timeout: 5000 })
    const sent = sim.record().filter((e) => e.kind === 'http' && e.path === '/vmx/auth/supplier/sms/send')
    assert.deepEqual(sent.map((e) => e.body), [{ phone: PHONE }])

    const loginButton = page.getByRole('button', { name: '登录', exact: true })
    const code = page.getByPlaceholder('验证码')
    await code.pressSequentially('12a3 4567')
    assert.equal(await code.inputValue(), '123456')

    // A wrong code shows the platform's text; clicking the box dismisses it.
    await code.fill('000000')
    await loginButton.click()
    const box = page.locator('.box-danger')
    await box.waitFor({ timeout: 15000 })
    assert.equal(await box.textContent(), '验证码错误')
    await box.click()
    assert.equal(await box.count(), 0)

    await code.fill(SMS_CODE)
    await code.press('Enter')
    await page.locator('nav.sidebar').waitFor({ timeout: 15000 })
    assert.equal(await page.locator('h1.page-title').textContent(), '首页')
    assert.deepEqual(loginPosts().at(-1).body, { code: SMS_CODE, phone: PHONE })
    assert.deepEqual(app.problems, [])
    await page.screenshot({ path: screenshotPath('main-home.png') })
  } finally {
    await app.close()
  }
})

// Headless the authorisation URL would open on the server: the page opens it
// in a tab of its own and shows it as a QR code and a link.
test('WeChat login headless: QR code and link in the page, a tab of its own, the scan logs in', async () => {
  await control(sim, '/wechat', { pollsUntilSuccess: 100000, outcome: 'success', phone: PHONE })
  const app = await openApp(sim)
  const { page } = app
  try {
    const tab = await nextTab(page, '**/wechat/qr?*')
    const wechat = page.getByRole('button', { name: '微信扫码登录' })
    await wechat.click()
    await waitForText(page, '请在浏览器中扫码完成登录…')
    assert.equal(await wechat.isDisabled(), true)
    const authorize = await (await fetch(`${sim.control}/record?path=/vmx/auth/wechat/authorize`)).json()
    const url = authorize.at(-1).reply.data
    assert.match(url, /\/wechat\/qr\?state=[0-9a-f]+&role=supplier$/)
    const qr = page.getByRole('img', { name: '微信登录二维码' })
    await qr.waitFor()
    assert.equal(await readQrCode(qr), url)
    assert.equal(await page.getByRole('link', { name: '未自动打开？点此在新标签页打开' }).getAttribute('href'), url)
    assert.deepEqual(await tab(), { url, hasOpener: false })
    await page.screenshot({ path: screenshotPath('login-wechat-qr.png') })

    // The owner scans: the next poll logs in.
    await control(sim, '/wechat', { pollsUntilSuccess: 0 })
    await page.locator('nav.sidebar').waitFor({ timeout: 20000 })
    const state = new URL(url).searchParams.get('state')
    const polls = sim.record().filter((e) => e.kind === 'http' && e.path === '/vmx/auth/wechat/login-status')
    assert.ok(polls.length >= 1 && polls.every((e) => e.query.state === state))
    assert.equal(await page.locator('h1.page-title').textContent(), '首页')
    assert.deepEqual(app.opened(), [], 'xdg-open is not run')
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})

test('WeChat login: a QR code not scanned within 240 s expires', async () => {
  await control(sim, '/wechat', { pollsUntilSuccess: 100000 })
  // The page's clock is moved on instead of waiting four minutes.
  const app = await openApp(sim, { beforeLoad: (page) => page.clock.install() })
  const { page } = app
  try {
    await page.getByRole('button', { name: '微信扫码登录' }).click()
    await waitForText(page, '请在浏览器中扫码完成登录…')
    await page.clock.fastForward('04:01')
    await page.clock.fastForward('00:03')
    const message = page.locator('.box-danger')
    await message.first().waitFor({ timeout: 15000 })
    // One box says it, and a click on it dismisses it.
    assert.deepEqual(await message.allTextContents(), ['二维码已过期，请重新扫码'])
    assert.equal(await page.getByRole('button', { name: '微信扫码登录' }).isEnabled(), true)
    await page.screenshot({ path: screenshotPath('login-wechat-expired.png') })
    await message.click()
    assert.equal(await message.count(), 0)
  } finally {
    await app.close()
  }
})
