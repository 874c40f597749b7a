// The main road as the demo's user sees it in the page: the SMS login on the
// login screen, then the road's engine, model and load through the bridge;
// the sidebar's node light turns to sharing once the node serves, and back
// after stop_node; the platform's quality check of the loaded model ends.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { downloadModel, installEngine, joinNode, stopNode } from '../../tools/demo/road.mjs'
import { screenshotPath } from './lib/browser.mjs'
import { openApp, sidebarButton, smsLogin, waitUntil } from './lib/app.mjs'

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

// Opens the app, logs in on its page and loads the road's model through the
// bridge; `check` gets the page, the client, the model's row and the length of
// the simulator's record before the load. The node stops after it.
async function withLoadedModel(check) {
  const app = await openApp(sim, { env: { VELMORASTIC_WS_URL: sim.ws, VELMORASTIC_TIME_SCALE: '0.05' } })
  const { page, client } = app
  try {
    await smsLogin(page)
    await installEngine(client)
    const { row } = await downloadModel(client)
    const mark = sim.record().length
    await joinNode(client, sim, row)
    await check({ page, client, row, mark })
    await stopNode(client)
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
}

const probeAcks = (mark) => sim.record().slice(mark).filter((e) => e.kind === 'ws-out' && e.frame?.type === 'model_probe_ack')

test('the quality check of a loaded model ends soon after the load: the badge leaves "质检中…"', async () => {
  await withLoadedModel(async ({ page, row, mark }) => {
    const joined = Date.now()
    // The page reads the catalog, with the loaded state, when it opens.
    await sidebarButton(page, '模型').click()
    const card = page.locator(`.model-card[data-model="${row.name}"]`)
    await card.waitFor({ timeout: 15000 })
    await card.getByRole('button', { name: '卸载' }).waitFor({ timeout: 15000 })
    await card.getByText('质检中…').waitFor({ state: 'detached', timeout: 5000 })
    assert.ok(Date.now() - joined < 5000)
    assert.equal(await card.getByText('平台质检未通过').count(), 0, 'passed, as the platform says by default')
    assert.deepEqual(probeAcks(mark).map((e) => e.frame), [{ type: 'model_probe_ack', model: row.name, passed: true }])
  })
})

test('a page opened after the quality check shows its outcome, not "质检中…"', async () => {
  await withLoadedModel(async ({ page, client, row, mark }) => {
    await waitUntil(() => probeAcks(mark).length > 0, 'the platform quality check')
    // What the first page heard as an event, a page opened now reads from the client.
    const fresh = await page.context().newPage()
    await fresh.goto(client.url)
    await fresh.locator('nav.sidebar').waitFor({ timeout: 15000 })
    const shown = Date.now()
    const card = fresh.locator(`.model-card[data-model="${row.name}"]`)
    await card.getByRole('button', { name: '卸载' }).waitFor({ timeout: 5000 })
    await card.getByText('质检中…').waitFor({ state: 'detached', timeout: Math.max(0, 5000 - (Date.now() - shown)) })
    assert.equal(await card.getByText('平台质检未通过').count(), 0)
    await fresh.close()
  })
})
