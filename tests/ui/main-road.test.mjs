// The main road as the demo's user sees it in the page: the SMS login on the
// login screen, then the road's engine, model and load through the bridge;
// the sidebar's node light turns to sharing once the node serves, and back
// after stop_node.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { downloadModel, installEngine, joinNode, stopNode } from '../../tools/demo/road.mjs'
import { screenshotPath } from './lib/browser.mjs'
import { openApp, smsLogin } from './lib/app.mjs'

let sim

before(async () => {
  sim = await startSimulator({ port: 0 })
})
after(async () => {
  await sim?.close()
})

test('the node light shows sharing while the loaded model serves, and stops with the node', async () => {
  const app = await openApp(sim, { env: { VELMORASTIC_WS_URL: sim.ws, VELMORASTIC_TIME_SCALE: '0.05' } })
  const { page, client } = app
  try {
    await smsLogin(page)
    const dot = page.getByTestId('node-dot')
    assert.equal(await dot.getAttribute('title'), '未共享')

    await installEngine(client)
    const { row } = await downloadModel(client)
    await joinNode(client, sim, row)
    await page.locator('[data-testid="node-dot"].sharing').waitFor({ timeout: 15000 })
    assert.equal(await dot.getAttribute('title'), '共享中')
    await page.screenshot({ path: screenshotPath('main-road-sharing.png') })

    await stopNode(client)
    await page.locator('[data-testid="node-dot"]:not(.sharing)').waitFor({ timeout: 15000 })
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})
