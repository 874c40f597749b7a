// The page a user sees, served by the real client and loaded in Chromium.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startClient } from '../system/lib/client.mjs'
import { openBrowser, screenshotPath } from './lib/browser.mjs'

let client
let browser

before(async () => {
  client = await startClient()
  browser = await openBrowser()
})

after(async () => {
  await browser?.close()
  await client?.stop()
})

test('the first page is the login screen, within the security policy, keeping nothing locally', async () => {
  const page = await browser.context.newPage()
  const problems = []
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
  page.on('pageerror', (e) => problems.push(String(e)))

  await page.goto(client.url)
  await page.getByPlaceholder('手机号').waitFor({ timeout: 15000 })
  assert.equal(await page.title(), 'velmorastic')
  // The embedded faces, not a system fallback.
  await page.evaluate(() => document.fonts.ready)
  const faces = await page.evaluate(() =>
    [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`).sort(),
  )
  const embedded = ['JetBrains Mono 400', 'JetBrains Mono 500', 'Space Grotesk 400', 'Space Grotesk 600']
  assert.ok(faces.every((f) => embedded.includes(f)), faces.join())
  assert.ok(faces.includes('Space Grotesk 400') && faces.includes('JetBrains Mono 400'), faces.join())
  await page.screenshot({ path: screenshotPath('page-first.png') })

  assert.deepEqual(problems, [])
  assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0)
  assert.deepEqual(await browser.context.cookies(), [])
  await page.close()
})

test('without the token the page cannot reach the native side', async () => {
  const page = await browser.context.newPage()
  const warnings = []
  page.on('console', (m) => warnings.push(m.text()))
  await page.goto(client.url.replace(/#.*$/, ''))
  await page.getByPlaceholder('手机号').waitFor({ timeout: 15000 })
  const missing = '页面地址缺少启动令牌，请打开客户端启动时打印的地址'
  for (let i = 0; i < 50 && !warnings.some((w) => w.includes(missing)); i++) await page.waitForTimeout(100)
  assert.ok(warnings.some((w) => w.includes('登录状态查询失败') && w.includes(missing)), warnings.join('\n'))
  // The page says so in its own words.
  await page.getByTestId('link-notice').getByText('页面地址不完整').waitFor()
  await page.close()
})
