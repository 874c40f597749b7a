// The models page in Chromium against the real client and the simulator:
// the catalog by product with prices, a download with its progress, pause,
// resume, the locked folder buttons, the delete after its confirmation, and
// a load from the page that brings the node online; a model of two files
// continued after a cut in its first file.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { installEngine } from '../../tools/demo/road.mjs'
import { control, openApp, sidebarButton, smsLogin, waitForText, waitUntil } from './lib/app.mjs'
import { shootBoth } from './lib/shots.mjs'

let sim

before(async () => {
  sim = await startSimulator({ port: 0 })
})
after(async () => {
  await sim?.close()
})

const MODEL = 'sim-chat-q4'

async function percentShown(panel) {
  const text = await panel.textContent()
  const m = /(\d+)%/.exec(text)
  return m ? Number(m[1]) : null
}

test('models page: catalog by product, download with pause and resume, delete, load', async () => {
  await control(sim, '/catalog', {
    'sim-image': { prices: [{ productCode: 'image', billingUnit: 'image', billingUnitDisplayName: '张', inputPrice: 0.12, outputPrice: 0 }] },
  })
  const app = await openApp(sim, { env: { VELMORASTIC_WS_URL: sim.ws, VELMORASTIC_TIME_SCALE: '0.05' } })
  const { page, client } = app
  try {
    const catalogReads = () => sim.record().filter((e) => e.kind === 'http' && e.path === '/vmx/supplier-client/models/catalog')
    const readsBefore = catalogReads().length
    await smsLogin(page)
    // The home page reads the catalog as it starts: the empty reply is for the
    // models page's read alone, so it is scripted once that first read is answered.
    await waitUntil(() => catalogReads().slice(readsBefore).some((e) => e.status !== null), 'the home page reads the catalog')
    await control(sim, '/script', { endpoint: '/supplier-client/models/catalog', replies: [{ data: [] }] })
    await sidebarButton(page, '模型').click()
    await waitForText(page, '暂无可用模型目录')
    await waitForText(page, '请检查平台 HTTP 地址配置或稍后重试')
    const dirBox = page.getByTestId('models-dir')
    await page.waitForFunction(() => document.querySelector('[data-testid="models-dir"]')?.textContent !== '未选择')
    await shootBoth(page, 'models-empty')

    await installEngine(client)
    await page.getByRole('button', { name: '刷新', exact: true }).click()
    const card = page.locator(`[data-model="${MODEL}"]`)
    await card.waitFor({ timeout: 15000 })

    // Grouped by product in the platform's order.
    const headers = (await page.locator('.product-header').allTextContents()).map((t) => t.replace(/\s+/g, ' ').trim())
    assert.deepEqual(headers, ['对话 3 个', '语音识别 1 个', '语音合成 1 个', '文字识别 1 个', '图像生成 1 个'])
    await page.getByText('收益单价：¥0.050 分钟').waitFor()
    await page.getByText('收益单价：¥0.12 张').waitFor()
    await card.getByText('收益单价：输入 ¥0.10 / 输出 ¥0.50 千 token').waitFor()
    assert.equal(await card.getByTestId('model-badge').textContent(), '未下载')
    await shootBoth(page, 'models-catalog')

    // A slow download: the bar moves, the folder buttons are locked.
    await control(sim, '/files', { name: `${MODEL}.gguf`, throttleBps: 600000 })
    await card.getByRole('button', { name: '下载', exact: true }).click()
    const panel = card.getByTestId('download-panel')
    await panel.waitFor()
    await card.getByTestId('model-badge').getByText('下载中').waitFor()
    const choose = page.getByRole('button', { name: '选择目录' })
    const restore = page.getByRole('button', { name: '恢复默认' })
    assert.equal(await choose.isDisabled(), true)
    assert.equal(await restore.isDisabled(), true)
    assert.equal(await choose.getAttribute('title'), '下载进行中，暂不可修改目录')
    await page.waitForFunction(
      (name) => /([1-9]\d*)%/.test(document.querySelector(`[data-model="${name}"] [data-testid="download-panel"]`)?.textContent ?? ''),
      MODEL,
      { timeout: 20000 },
    )
    const first = await percentShown(panel)
    await page.waitForFunction(
      ([name, was]) => {
        const m = /(\d+)%/.exec(document.querySelector(`[data-model="${name}"] [data-testid="download-panel"]`)?.textContent ?? '')
        return m && Number(m[1]) > was
      },
      [MODEL, first],
      { timeout: 20000 },
    )
    assert.match(await panel.textContent(), /\d+\.\d MB \/ 6\.0 MB/)

    await card.getByRole('button', { name: '暂停' }).click()
    await card.getByTestId('model-badge').getByText('已暂停').waitFor({ timeout: 15000 })
    await panel.getByText('下载已暂停').waitFor()
    await card.getByRole('button', { name: '继续' }).waitFor()
    await card.getByRole('button', { name: '清理' }).waitFor()
    assert.equal(await page.locator('.models-page .box-danger').count(), 0, 'a pause is no failure')
    assert.equal(await choose.isDisabled(), true)
    assert.equal(await restore.isDisabled(), true)
    await shootBoth(page, 'models-paused')

    await control(sim, '/files', { name: `${MODEL}.gguf`, throttleBps: null })
    await card.getByRole('button', { name: '继续' }).click()
    await panel.getByText('下载完成').waitFor({ timeout: 30000 })
    await card.getByTestId('model-badge').getByText('已下载').waitFor({ timeout: 15000 })
    await panel.waitFor({ state: 'detached', timeout: 5000 })
    assert.equal(await choose.isDisabled(), false)
    await card.getByRole('button', { name: '加载', exact: true }).waitFor()

    // Delete asks first; cancelling keeps the files.
    await card.getByRole('button', { name: '删除' }).click()
    const dialog = page.getByRole('dialog', { name: '确认删除' })
    await dialog.getByText(`确认删除本地模型 "${MODEL}" 吗？`).waitFor()
    await dialog.getByRole('button', { name: '取消' }).click()
    assert.equal(await card.getByTestId('model-badge').textContent(), '已下载')
    await card.getByRole('button', { name: '删除' }).click()
    await dialog.getByRole('button', { name: '确定' }).click()
    await card.getByTestId('model-badge').getByText('未下载').waitFor({ timeout: 15000 })

    // Download again and load it from the page: the node goes online.
    await card.getByRole('button', { name: '下载', exact: true }).click()
    await card.getByTestId('model-badge').getByText('已下载').waitFor({ timeout: 30000 })
    await card.getByRole('button', { name: '加载', exact: true }).click()
    await card.getByTestId('model-badge').getByText('已加载').waitFor({ timeout: 60000 })
    await page.locator('[data-testid="node-dot"].sharing').waitFor({ timeout: 30000 })
    await waitForText(page, '运行中')
    await shootBoth(page, 'models-loaded')
    assert.match(await dirBox.textContent(), /\//)

    await card.getByRole('button', { name: '卸载' }).click()
    await card.getByTestId('model-badge').getByText('已下载').waitFor({ timeout: 60000 })
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})

test('models page: a two-file model cut in its first file says "下载完成" only once both files are on disk', async () => {
  await control(sim, '/reset', {})
  const ASR = 'sim-asr'
  const names = ['sim-asr.gguf', 'sim-asr-titanet.gguf']
  const app = await openApp(sim, { env: { VELMORASTIC_WS_URL: sim.ws } })
  const { page, client } = app
  try {
    const dir = join(client.paths.local, 'models')
    // Each time the card shows "下载完成": which files are on disk at that moment.
    const doneSeen = []
    await page.exposeFunction('doneShown', () => doneSeen.push(names.map((n) => existsSync(join(dir, n)))))
    await smsLogin(page)
    await installEngine(client, 'crispasr_cpp')
    await sidebarButton(page, '模型').click()
    const card = page.locator(`[data-model="${ASR}"]`)
    await card.waitFor({ timeout: 15000 })
    await card.evaluate((el) => {
      let shown = false
      new MutationObserver(() => {
        const now = el.textContent.includes('下载完成')
        if (now && !shown) window.doneShown()
        shown = now
      }).observe(el, { subtree: true, childList: true, characterData: true })
    })

    await control(sim, '/files', { name: names[0], throttleBps: 200000 })
    await control(sim, '/files', { name: names[1], throttleBps: 400000 })
    await card.getByRole('button', { name: '下载', exact: true }).click()
    await page.waitForFunction(
      (name) => /([1-9]\d*)%/.test(document.querySelector(`[data-model="${name}"] [data-testid="download-panel"]`)?.textContent ?? ''),
      ASR,
      { timeout: 20000 },
    )
    await card.getByRole('button', { name: '暂停' }).click()
    await card.getByTestId('model-badge').getByText('已暂停').waitFor({ timeout: 15000 })
    assert.equal(existsSync(join(dir, names[0])), false)

    await control(sim, '/files', { name: names[0], throttleBps: null })
    await card.getByRole('button', { name: '继续' }).click()
    await card.getByTestId('model-badge').getByText('已下载').waitFor({ timeout: 30000 })
    for (const name of names) {
      const info = await (await fetch(`${sim.control}/files/${name}`)).json()
      assert.equal(createHash('sha256').update(readFileSync(join(dir, name))).digest('hex'), info.sha256, name)
    }
    assert.ok(doneSeen.length > 0, '"下载完成" is shown at the end')
    assert.deepEqual(doneSeen.filter((present) => present.includes(false)), [], 'no "下载完成" while a file is missing')
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})
