// The home page in Chromium against the real client and the simulator: the
// mode section's switch, the status card through the main road (load from the
// page, tasks served, stop), the output and earnings figures, and a refused
// register with its hint.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, renameSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { call, downloadModel, installEngine, sendTasks, waitAnswered } from '../../tools/demo/road.mjs'
import { screenshotPath } from './lib/browser.mjs'
import { control, openApp, sidebarButton, smsLogin, waitForText, waitUntil } from './lib/app.mjs'
import { shootBoth } from './lib/shots.mjs'

let sim
let dir

before(async () => {
  sim = await startSimulator({ port: 0 })
  dir = mkdtempSync(join(tmpdir(), 'velmorastic-ui-home-'))
})
after(async () => {
  await sim?.close()
  if (dir) rmSync(dir, { recursive: true, force: true })
})

// The fake llama reads this file on every request.
function llamaKnobs(file, knobs) {
  writeFileSync(`${file}.tmp`, JSON.stringify(knobs))
  renameSync(`${file}.tmp`, file)
}

const statusCard = (page) => page.getByTestId('status-card')

async function cardText(page) {
  return (await statusCard(page).textContent()).replace(/\s+/g, ' ')
}

async function waitCard(page, pattern, timeout = 30000) {
  const deadline = Date.now() + timeout
  for (;;) {
    const text = await cardText(page)
    if (pattern.test(text)) return text
    if (Date.now() > deadline) throw new Error(`status card never matched ${pattern}; last: ${text}`)
    await new Promise((r) => setTimeout(r, 200))
  }
}

test('home page: load from the page, serve, figures, stop; a refused register shows its hint', async () => {
  const knobFile = join(dir, 'fake-llama.json')
  llamaKnobs(knobFile, {})
  const app = await openApp(sim, {
    env: { VELMORASTIC_WS_URL: sim.ws, VELMORASTIC_TIME_SCALE: '0.05', FAKE_LLAMA_CONTROL: knobFile },
  })
  const { page, client } = app
  try {
    await smsLogin(page)
    await waitCard(page, /离线/)
    assert.match(await cardText(page), /离线 ?未共享/)
    await waitForText(page, '未找到已下载的模型 — 请前往「模型」页面下载模型')
    assert.equal(await page.getByTestId('startup-progress').count(), 0)
    assert.equal(await page.getByRole('button', { name: '停止共享' }).count(), 0)
    await waitForText(page, '无感挂机（默认）')
    await shootBoth(page, 'home-empty')

    // The mode switch with nothing loaded: the note, the pressed button, and back.
    await page.getByRole('button', { name: /全力挂机/ }).click()
    await waitForText(page, '已切换为「全力挂机」')
    assert.equal(await page.getByRole('button', { name: /全力挂机/ }).getAttribute('aria-pressed'), 'true')
    assert.equal(await call(client, 'get_concurrency_mode'), 'full')
    await page.getByRole('button', { name: /无感挂机/ }).click()
    await waitForText(page, '已切换为「无感挂机（默认）」')
    assert.equal(await page.getByRole('button', { name: /无感挂机/ }).getAttribute('aria-pressed'), 'true')

    await installEngine(client)
    await downloadModel(client)
    // The page reads the catalog on entry.
    await sidebarButton(page, '模型').click()
    await sidebarButton(page, '首页').click()
    const card = page.locator('[data-testid="home-models"] [data-model="sim-chat-q4"]')
    await card.getByRole('button', { name: '加载', exact: true }).click()

    const joined = await waitCard(page, /NODE #\d+.*在线.*1 个模型/, 60000)
    assert.doesNotMatch(joined, /路推理中/)
    assert.equal(await page.getByRole('button', { name: '停止共享' }).count(), 1)
    assert.equal(await page.getByTestId('startup-progress').count(), 0, 'hidden once the node is admitted')
    await waitForText(page, '运行中')

    // Slow answers keep tasks in flight across a status refresh.
    llamaKnobs(knobFile, { token_delay_ms: 500 })
    const { inferenceIds } = await sendTasks(sim, { count: 3 })
    const busy = await waitCard(page, /1 个模型 · [1-9]\d* 路推理中/, 20000)
    assert.match(busy, /在线/)
    await page.screenshot({ path: screenshotPath('home-serving-1100.png') })
    llamaKnobs(knobFile, {})
    await waitAnswered(sim, inferenceIds)

    await page.getByRole('button', { name: '刷新', exact: true }).click()
    const stats = await call(client, 'get_inference_stats')
    const summary = await call(client, 'get_earnings_summary')
    assert.ok(stats.totalCount > 0, JSON.stringify(stats))
    const output = page.getByTestId('output-card')
    await output.getByText(`完成推理 ${stats.totalCount.toLocaleString('en-US')} 次`, { exact: false }).waitFor({ timeout: 15000 })
    await output.getByText('对话').waitFor()
    const figures = await page.getByTestId('earnings').locator('.earnings-figure').allTextContents()
    assert.deepEqual(figures, [
      `¥ ${summary.currentEarnings.toFixed(6)}`,
      `¥ ${summary.totalEarned.toFixed(6)}`,
      `¥ ${summary.totalWithdrawn.toFixed(2)}`,
    ])
    assert.ok(summary.totalEarned > 0)
    await shootBoth(page, 'home-populated')

    await page.getByRole('button', { name: '停止共享' }).click()
    await waitCard(page, /离线 ?未共享/, 60000)
    assert.equal(await page.getByRole('button', { name: '停止共享' }).count(), 0)

    // A register the platform refuses: the hint, step 4 in error, the two buttons.
    await control(sim, '/ws/policy', { register: 'reject', code: 'CLIENT_VERSION_OUTDATED', message: '客户端版本过低', times: 100 })
    await card.getByRole('button', { name: '加载', exact: true }).click()
    await waitForText(page, '请升级客户端到最新版本', 60000)
    const rejected = await cardText(page)
    assert.match(rejected, /客户端版本过低/)
    assert.match(await statusCard(page).getAttribute('class'), /tone-danger/)
    assert.equal(await statusCard(page).getByRole('button', { name: '检查更新' }).count(), 1)
    assert.equal(await statusCard(page).getByRole('button', { name: '重试' }).count(), 1)
    const progress = page.getByTestId('startup-progress')
    await progress.waitFor()
    const steps = (await progress.textContent()).replace(/\s+/g, ' ')
    assert.match(steps, /平台质量检测：服务端实测 ?未通过/)
    assert.match(steps, /[0-5]\/5/)
    await shootBoth(page, 'home-rejected')

    await page.getByRole('button', { name: '停止共享' }).click()
    await waitCard(page, /离线 ?未共享/, 60000)
    await control(sim, '/ws/policy', { register: 'accept' })
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})

test('in demo mode the platform gives a node loaded from the page work by itself: a task within a minute, earnings that move', async () => {
  const demo = await startSimulator({ port: 0, demoWork: true })
  const app = await openApp(demo, { env: { VELMORASTIC_WS_URL: demo.ws, VELMORASTIC_TIME_SCALE: '0.05' } })
  const { page, client } = app
  try {
    await smsLogin(page)
    await installEngine(client)
    await downloadModel(client)
    await sidebarButton(page, '模型').click()
    await sidebarButton(page, '首页').click()
    const figure = page.getByTestId('earnings').locator('.earnings-figure').first()
    await page.getByText('¥ 0.000000').first().waitFor({ timeout: 15000 })
    const before = await figure.textContent()
    await page.locator('[data-testid="home-models"] [data-model="sim-chat-q4"]').getByRole('button', { name: '加载', exact: true }).click()

    await waitCard(page, /NODE #\d+.*在线/, 60000)
    const online = Date.now()
    const served = () => demo.record().some((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result' && e.frame.success)
    await waitUntil(served, 'a task the platform sent by itself was served', 60000)
    assert.ok(Date.now() - online < 60000)

    await page.getByRole('button', { name: '刷新', exact: true }).click()
    await page.waitForFunction(([el, was]) => el.textContent !== was, [await figure.elementHandle(), before], { timeout: 15000 })
    assert.notEqual(await figure.textContent(), before)

    await page.getByRole('button', { name: '停止共享' }).click()
    await waitCard(page, /离线 ?未共享/, 60000)
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
    await demo.close()
  }
})
