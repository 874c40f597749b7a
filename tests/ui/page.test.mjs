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

test('the first page shows the app version from the native side', async () => {
  const page = await browser.context.newPage()
  const problems = []
  page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
  page.on('pageerror', (e) => problems.push(String(e)))

  await page.goto(client.url)
  const version = page.getByTestId('app-version')
  await version.waitFor({ timeout: 15000 })
  assert.equal(await version.textContent(), 'v0.4.9')
  await page.screenshot({ path: screenshotPath('page-version.png') })

  // Nothing broke the security policy, and the page keeps nothing locally.
  assert.deepEqual(problems, [])
  assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0)
  assert.deepEqual(await browser.context.cookies(), [])
  await page.close()
})

test('without the token the page cannot reach the native side', async () => {
  const page = await browser.context.newPage()
  await page.goto(client.url.replace(/#.*$/, ''))
  await page.locator('.danger').waitFor({ timeout: 15000 })
  assert.equal(await page.getByTestId('app-version').count(), 0)
  await page.close()
})
