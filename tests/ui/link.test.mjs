// The page's link to the client: a page opened after the node joined shows
// the truth at once; a client that ends leaves a clear notice, and the same
// client started again on its port brings the page back without a reload.
// A page without its launch token says where to find the right address.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { joinNode, prepareNode } from '../../tools/demo/road.mjs'
import { startClient } from '../system/lib/client.mjs'
import { freePort } from './lib/app.mjs'
import { openBrowser, screenshotPath } from './lib/browser.mjs'

let sim
let home

before(async () => {
  sim = await startSimulator({ port: 0 })
  home = mkdtempSync(join(tmpdir(), 'velmorastic-ui-link-'))
})
after(async () => {
  await sim?.close()
  if (home) rmSync(home, { recursive: true, force: true })
})

// What the browser itself reports while nobody listens on the port.
const unreachable = /WebSocket connection to .* failed|ERR_CONNECTION_REFUSED|Failed to load resource/

test('the page follows the client across its end and a new start on the same port', async () => {
  const port = await freePort()
  const env = { VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sim.ws, VELMORASTIC_TIME_SCALE: '0.05' }
  const args = ['--ui-port', String(port)]
  let client = await startClient({ env, args, home })
  const browser = await openBrowser()
  try {
    const { row } = await prepareNode(client)
    await joinNode(client, sim, row)

    const page = await browser.context.newPage()
    const problems = []
    page.on('console', (m) => m.type() === 'error' && problems.push(m.text()))
    page.on('pageerror', (e) => problems.push(String(e)))
    await page.goto(client.url)
    await page.locator('nav.sidebar').waitFor({ timeout: 15000 })
    // No event has come since the page opened: the first status read says it.
    const dot = page.getByTestId('node-dot')
    await page.locator('[data-testid="node-dot"].sharing').waitFor({ timeout: 2000 })
    assert.equal(await dot.getAttribute('title'), '共享中')
    await page.getByTestId('status-card').getByText('在线').waitFor({ timeout: 5000 })

    const firstUrl = client.url
    await client.stop()
    const notice = page.getByTestId('link-notice')
    await notice.waitFor({ timeout: 5000 })
    assert.match(await notice.textContent(), /客户端未运行/)
    await notice.getByText('正在重新连接…').waitFor()
    await page.screenshot({ path: screenshotPath('link-client-ended-1100.png') })

    client = await startClient({ env, args, home })
    assert.equal(client.url, firstUrl, 'same port, same token')
    await notice.waitFor({ state: 'detached', timeout: 15000 })
    await page.locator('nav.sidebar').waitFor()
    await page.locator('[data-testid="node-dot"]:not(.sharing)').waitFor({ timeout: 10000 })
    assert.deepEqual(problems.filter((p) => !unreachable.test(p)), [])

    // Without the token the page cannot talk to the client and says so.
    const bare = await browser.context.newPage()
    await bare.goto(client.url.replace(/#.*$/, ''))
    await bare.getByTestId('link-notice').getByText('页面地址缺少启动令牌，请打开客户端启动时打印的地址。').waitFor({ timeout: 5000 })
    await bare.screenshot({ path: screenshotPath('link-no-token-1100.png') })

    // A token the client does not take: the page can never reconnect, so it
    // sends the user to the printed address and promises no reconnection.
    const stale = await browser.context.newPage()
    await stale.goto(client.url.replace(/token=[^&]+/, 'token=stale'))
    const refused = stale.getByTestId('link-notice')
    await refused.getByText('页面地址已失效').waitFor({ timeout: 15000 })
    assert.match(await refused.textContent(), /请打开客户端启动时打印的地址/)
    assert.doesNotMatch(await refused.textContent(), /正在重新连接/)
  } finally {
    await browser.close()
    await client.stop()
  }
})
