// The settings, withdrawals, account and feedback pages in Chromium against
// the real client and the simulator.
import { test, before, after, beforeEach } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { screenshotPath } from './lib/browser.mjs'
import { control, nextTab, openApp, readQrCode, sidebarButton, smsLogin, waitForText, waitUntil } from './lib/app.mjs'
import { restartProbe, setRelease } from '../system/lib/updates.mjs'

let sim

before(async () => {
  sim = await startSimulator({ port: 0 })
})
after(async () => {
  await sim?.close()
})
beforeEach(async () => {
  await control(sim, '/reset', {})
})

const sizes = [
  { width: 1100, height: 720 },
  { width: 1920, height: 1080 },
]

// Both window sizes; the page must not scroll sideways at either.
async function screenshots(page, name) {
  for (const size of sizes) {
    await page.setViewportSize(size)
    await page.waitForTimeout(150)
    const overflow = await page.evaluate(() => {
      const main = document.querySelector('.main-scroll')
      return main ? main.scrollWidth - main.clientWidth : 0
    })
    assert.ok(overflow <= 0, `${name} at ${size.width}×${size.height} overflows by ${overflow}px`)
    await page.screenshot({ path: screenshotPath(`${name}-${size.width}x${size.height}.png`), fullPage: true })
  }
  await page.setViewportSize(sizes[0])
}

// The commands of the account issue; the pages that need them wait for them.
async function missingCommands(client, names) {
  const missing = []
  for (const name of names) {
    const { ok, value } = await client.invoke(name, name === 'get_withdrawals' ? { page: 1 } : {})
    if (!ok && /^command \S+ not found$/.test(value?.message ?? String(value))) missing.push(name)
  }
  return missing
}

function dialog(page, label) {
  return page.getByRole('dialog', { name: label })
}

async function confirmInPage(page, title) {
  const d = dialog(page, title)
  await d.waitFor()
  await d.getByRole('button', { name: '确定' }).click()
}

function stubNvidiaSmi() {
  const dir = mkdtempSync(join(tmpdir(), 'smi-'))
  writeFileSync(join(dir, 'nvidia-smi'), [
    '#!/bin/sh',
    'if [ "$1" = "--query-gpu=name,memory.total,memory.free" ]; then echo "NVIDIA GeForce RTX 4090, 24576, 23012"; exit 0; fi',
    "echo '| NVIDIA-SMI 551.86       Driver Version: 551.86       CUDA Version: 12.4     |'",
    '',
  ].join('\n'), { mode: 0o755 })
  return dir
}

function engineRow(page, engineType) {
  return page.locator(`.engine-row[data-engine="${engineType}"]`)
}

test('settings: CPU machine card, engine rows, an update to a newer build, two installs, the folder chooser', async () => {
  const app = await openApp(sim)
  const { page, client } = app
  try {
    await smsLogin(page)
    await sidebarButton(page, '设置').click()
    await waitForText(page, 'CPU（无 GPU）')
    await waitForText(page, 'CPU', 15000)
    await page.locator('.machine-block').first().waitFor()
    const llama = engineRow(page, 'llama_cpp')
    await llama.waitFor()
    assert.equal(await llama.locator('.badge').textContent(), '未安装')
    assert.equal(await llama.getByRole('button', { name: '删除' }).count(), 0)

    // Two installs side by side, each with its own progress panel.
    await llama.getByRole('button', { name: '安装' }).click()
    const audio = engineRow(page, 'audio_cpp')
    await audio.getByRole('button', { name: '安装' }).click()
    await llama.locator('.install-panel').waitFor()
    await audio.locator('.install-panel').waitFor()
    assert.equal(await page.locator('.install-panel').count() >= 2, true)
    await llama.locator('.badge', { hasText: '已安装' }).waitFor({ timeout: 60000 })
    await audio.locator('.badge', { hasText: /已安装|已就位/ }).waitFor({ timeout: 60000 })
    // The finished panel goes after 2 s.
    await llama.locator('.install-panel').waitFor({ state: 'detached', timeout: 6000 })

    // The platform publishes a newer build: the row offers the update.
    const statuses = (await client.invoke('get_engine_statuses')).value
    const installed = statuses.find((r) => r.engineType === 'llama_cpp')
    await control(sim, '/packages', { engineType: 'llama_cpp', buildNo: installed.buildNo + 3, version: 'b-next' })
    await sidebarButton(page, '首页').click()
    await sidebarButton(page, '设置').click()
    await llama.locator('.badge', { hasText: '可更新到 b-next' }).waitFor({ timeout: 15000 })
    assert.match(await llama.locator('.badge').getAttribute('class'), /badge-warning/)
    assert.equal(await llama.getByRole('button', { name: '删除' }).count(), 1)
    await screenshots(page, 'settings-updatable')
    await llama.getByRole('button', { name: '更新' }).click()
    await llama.locator('.install-panel').waitFor()
    await llama.locator('.badge', { hasText: '已安装' }).waitFor({ timeout: 60000 })
    assert.equal(await llama.getByRole('button', { name: '更新' }).count(), 0)

    // Headless, the window's chooser is not there: the page asks for the path.
    const engineDir = join(client.paths.home, 'engines-elsewhere')
    await page.getByRole('button', { name: '选择目录' }).click()
    const chooser = dialog(page, '选择引擎所在目录')
    await chooser.waitFor()
    await chooser.getByLabel('目录路径').fill(engineDir)
    await chooser.getByRole('button', { name: '确定' }).click()
    await page.locator('.dir-box', { hasText: engineDir }).waitFor()
    for (let i = 0; i < 50; i++) {
      const saved = JSON.parse(readFileSync(client.paths.config, 'utf8'))
      if (saved.engineDir === engineDir) break
      await page.waitForTimeout(100)
    }
    assert.equal(JSON.parse(readFileSync(client.paths.config, 'utf8')).engineDir, engineDir)
    // Engines of the new folder: none installed there.
    await llama.locator('.badge', { hasText: '未安装' }).waitFor({ timeout: 15000 })
    await page.getByRole('button', { name: '恢复默认' }).click()
    await llama.locator('.badge', { hasText: '已安装' }).waitFor({ timeout: 15000 })
    await screenshots(page, 'settings')

    // Deleting asks first; declining keeps it.
    await llama.getByRole('button', { name: '删除' }).click()
    const question = dialog(page, '确认删除')
    await question.waitFor()
    assert.match(await question.textContent(), /确认删除 .+ 引擎？删除后需重新安装才能继续共享/)
    await question.getByRole('button', { name: '取消' }).click()
    assert.equal(await llama.locator('.badge').textContent(), '已安装')
    await llama.getByRole('button', { name: '删除' }).click()
    await confirmInPage(page, '确认删除')
    await llama.locator('.badge', { hasText: '未安装' }).waitFor({ timeout: 15000 })
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})

test('settings: the NVIDIA card of the stand-in nvidia-smi', async () => {
  const bin = stubNvidiaSmi()
  const app = await openApp(sim, { env: { PATH: `${bin}:${process.env.PATH}` } })
  const { page } = app
  try {
    await smsLogin(page)
    await sidebarButton(page, '设置').click()
    const head = page.locator('.machine-gpu')
    await head.waitFor()
    assert.equal((await head.textContent()).trim(), '● NVIDIA GeForce RTX 4090 · NVIDIA CUDA 12.4 · 24 GB')
    // No VRAM reading here (no management library): memory and CPU only.
    await page.locator('.machine-pair').waitFor()
    assert.deepEqual(await page.locator('.machine-block-line > span:first-child').allTextContents(), ['内存', 'CPU'])
    await screenshots(page, 'settings-nvidia')
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
    rmSync(bin, { recursive: true, force: true })
  }
})

test('withdrawals: the amount rules, a confirmed withdrawal, the payout QR until the binding is active', async (t) => {
  const app = await openApp(sim)
  const { page, client } = app
  try {
    await smsLogin(page)
    const missing = await missingCommands(client, ['get_earnings_summary', 'get_withdrawals', 'get_user_info', 'withdraw', 'wechat_pay_bind_url'])
    if (missing.length) {
      // Until then the page says so in words, never the bridge's English.
      await sidebarButton(page, '提现').click()
      await waitForText(page, '当前客户端版本暂不支持该操作')
      assert.doesNotMatch(await page.locator('section.page').textContent(), /not found/)
      t.skip(`needs ${missing.join(', ')}`)
      return
    }
    await control(sim, '/settings', { remoteConfig: { withdrawal: { minAmount: 1, singleMaxAmount: 200, dailyMaxAmount: 500 } } })
    await control(sim, '/earnings', { currentEarnings: 0.99, totalEarned: 0.99, totalWithdrawn: 0, settleAfterMs: 60000 })
    await control(sim, '/account', { wechatPayStatus: 'active' })
    await sidebarButton(page, '提现').click()
    await waitForText(page, '当前余额不足 1 元，暂不可提现')
    await waitForText(page, '（共 0 条）')
    await waitForText(page, '暂无提现记录')

    await control(sim, '/earnings', { currentEarnings: 120.5, totalEarned: 130, totalWithdrawn: 9.5 })
    await page.locator('.page-head').getByRole('button', { name: '刷新' }).click()
    await waitForText(page, '当前可提现 ¥120')
    const amount = page.getByLabel('提现金额')
    const submit = page.locator('.withdraw-card').getByRole('button', { name: '提现', exact: true })
    for (const [typed, error] of [
      ['50.5', '提现金额必须为整数元'],
      ['201', '单次提现不能超过 200 元'],
      ['0', '金额格式不正确'],
    ]) {
      await amount.fill(typed)
      await submit.click()
      assert.equal(await page.locator('.withdraw-card [role="alert"]').textContent(), error, typed)
    }

    await amount.fill('50')
    await submit.click()
    const question = dialog(page, '确认提现')
    await question.waitFor()
    assert.match(await question.textContent(), /确定提现 ¥50\.00 到微信钱包？/)
    await question.getByRole('button', { name: '确定' }).click()
    await waitForText(page, '提现申请已提交，预计几分钟内到账')
    await page.locator('.withdrawal-item', { hasText: '¥ 50.00' }).waitFor()
    await waitForText(page, '处理中')
    await waitForText(page, '已有提现正在处理中，完成后可再次申请')
    assert.equal(await amount.inputValue(), '')
    await screenshots(page, 'withdrawals')

    // A pending payout binding: the QR dialog, counting down from 4:00.
    await control(sim, '/account', { wechatPayStatus: 'pending' })
    await control(sim, '/earnings', { settleAfterMs: 0 })
    await page.locator('.page-head').getByRole('button', { name: '刷新' }).click()
    await waitForText(page, '已完成')
    // Every read of the refresh done, the profile's binding status among them
    // (it may come after the list): before it, the form still takes it as active.
    await page.locator('.page-head button:enabled', { hasText: '刷新' }).waitFor()
    await amount.fill('10')
    // Headless the binding opens a tab too: the page there is stood in for, so
    // only this test's own fetch below scans the code.
    const tab = await nextTab(page, '**/wechat/pay-bind?*')
    const clicked = Date.now()
    await submit.click()
    const bind = dialog(page, '绑定提现账户')
    await bind.waitFor()
    // The countdown starts at 4:00 when the dialog opens and loses a second a
    // second at most, however slowly the page's timers run.
    const secondsLeft = async () => {
      const text = await bind.locator('.qr-time').textContent()
      const shown = /二维码 (\d+):(\d\d) 内有效/.exec(text)
      assert.ok(shown, text)
      const left = Number(shown[1]) * 60 + Number(shown[2])
      const elapsed = Math.floor((Date.now() - clicked) / 1000)
      assert.ok(left <= 240 && left >= 240 - elapsed, `${text} ${elapsed} s after the click`)
      return left
    }
    const first = await secondsLeft()
    const canvas = bind.locator('canvas')
    await canvas.waitFor()
    const decoded = await readQrCode(canvas)
    assert.ok(decoded, 'the QR code reads back')
    const record = await (await fetch(`${sim.control}/record?path=/vmx/user/wechat/pay-bind-url`)).json()
    assert.equal(decoded, record.at(-1).reply.data)
    for (const end = Date.now() + 15000; (await secondsLeft()) >= first; await page.waitForTimeout(100)) {
      assert.ok(Date.now() < end, 'the countdown moves')
    }
    await screenshots(page, 'withdrawals-bind')
    assert.equal((await tab()).url, decoded)

    // The owner scans: the platform marks the binding active and the dialog goes.
    assert.equal((await fetch(decoded)).status, 200)
    await bind.waitFor({ state: 'detached', timeout: 10000 })
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})

test('account: phone rules, the WeChat-only login, the merge offer, logout', async (t) => {
  await control(sim, '/wechat', { pollsUntilSuccess: 1, outcome: 'success', phone: null })
  const app = await openApp(sim)
  const { page, client } = app
  try {
    const missing = await missingCommands(client, ['get_user_info', 'bind_phone', 'get_earnings_summary'])
    if (missing.length) {
      await smsLogin(page)
      await sidebarButton(page, '账户').click()
      await page.getByRole('button', { name: '绑定' }).first().click()
      const d = dialog(page, '绑定手机号')
      await d.getByPlaceholder('请输入手机号').fill('12345678901')
      assert.equal(await d.getByRole('button', { name: '发送验证码' }).isDisabled(), true)
      await page.keyboard.press('Escape')
      await page.getByRole('button', { name: '退出' }).click()
      await page.getByPlaceholder('手机号').waitFor()
      t.skip(`needs ${missing.join(', ')}`)
      return
    }
    // A WeChat login whose account has no phone lands here with the dialog open.
    await page.getByRole('button', { name: '微信扫码登录' }).click()
    const d = dialog(page, '绑定手机号')
    await d.waitFor({ timeout: 20000 })
    await page.locator('.page-title', { hasText: '账户' }).waitFor()
    const phone = d.getByPlaceholder('请输入手机号')
    await phone.fill('12a3456789012')
    assert.equal(await phone.inputValue(), '12345678901')
    assert.equal(await d.getByRole('button', { name: '发送验证码' }).isDisabled(), true)
    await screenshots(page, 'account-phone-dialog')

    // A phone that already has an account: the way to it, not a merge here.
    await control(sim, '/account', { registerPhone: '13900139000' })
    await phone.fill('13900139000')
    await d.getByRole('button', { name: '发送验证码' }).click()
    // The resend countdown (from 60 s; how far it got depends on the machine).
    await d.getByRole('button', { name: /^\d+s$/ }).waitFor()
    await d.getByPlaceholder('请输入验证码').fill('123456')
    await d.getByRole('button', { name: '确认绑定' }).click()
    await d.getByText('该手机号已注册', { exact: false }).waitFor()
    const link = d.getByRole('button', { name: '用手机号登录该账号' })
    await link.waitFor()
    await d.getByRole('button', { name: '稍后再说' }).click()
    await d.waitFor({ state: 'detached' })
    await page.waitForTimeout(300)
    assert.equal(await dialog(page, '绑定手机号').count(), 0, 'closed, it stays closed')
    await screenshots(page, 'account')

    await page.getByRole('button', { name: '退出' }).click()
    await page.getByPlaceholder('手机号').waitFor()
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})

// Headless no deep link comes back from the binding's tab: the page reads the
// profile again while the binding URL is valid.
test('account headless: the WeChat binding as QR code and link; the badge turns bound without a reload', async () => {
  const app = await openApp(sim)
  const { page } = app
  try {
    await smsLogin(page)
    await sidebarButton(page, '账户').click()
    const card = page.locator('.binding-card', { hasText: '微信登录' })
    await card.getByText('未绑定').waitFor()
    // The tab stands open without the owner having scanned yet.
    const tab = await nextTab(page, '**/wechat/bind?*')
    await card.getByRole('button', { name: '绑定' }).click()
    const qr = page.getByRole('img', { name: '微信绑定二维码' })
    await qr.waitFor()
    const record = await (await fetch(`${sim.control}/record?path=/vmx/user/wechat/bind-url`)).json()
    const url = record.at(-1).reply.data
    assert.equal(await readQrCode(qr), url)
    assert.equal(await page.getByRole('link', { name: '未自动打开？点此在新标签页打开' }).getAttribute('href'), url)
    assert.deepEqual(await tab(), { url, hasOpener: false })
    await screenshots(page, 'account-wechat-bind')

    await page.evaluate(() => { window.notReloaded = true })
    assert.equal((await fetch(url)).status, 200) // the owner scans
    await card.getByText('已绑定').waitFor({ timeout: 5500 }) // one 3 s poll and its answer
    assert.equal(await page.evaluate(() => window.notReloaded), true)
    assert.equal(await qr.count(), 0)
    assert.deepEqual(app.opened(), [], 'xdg-open is not run')
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})

test('withdrawals: a balance that could not be read is not called too low', async () => {
  const app = await openApp(sim)
  const { page } = app
  try {
    const summaryReads = () => sim.record().filter((e) => e.kind === 'http' && e.path === '/vmx/supplier-client/earnings/summary')
    const readsBefore = summaryReads().length
    await control(sim, '/earnings', { currentEarnings: 0.5, totalEarned: 0.5, totalWithdrawn: 0 })
    await smsLogin(page)
    // The home page's own read goes first; the failure is for the withdrawals page's.
    await waitUntil(() => summaryReads().slice(readsBefore).some((e) => e.status !== null), 'the home page reads the summary')
    await control(sim, '/script', { endpoint: '/supplier-client/earnings/summary', replies: [{ code: 50000, message: '服务器错误' }] })
    await sidebarButton(page, '提现').click()
    await waitForText(page, '未能读取当前余额，暂不可提现')
    assert.equal(await page.getByText('当前余额不足 1 元').count(), 0)

    await page.locator('.page-head').getByRole('button', { name: '刷新' }).click()
    await waitForText(page, '当前余额不足 1 元，暂不可提现')
  } finally {
    await app.close()
  }
})

test('feedback: trimmed text into the history, the scripted time, the log row, the 500-character cap', async (t) => {
  const app = await openApp(sim)
  const { page, client } = app
  try {
    await smsLogin(page)
    const missing = await missingCommands(client, ['submit_feedback', 'get_feedback_history'])
    if (missing.length) {
      await sidebarButton(page, '反馈').click()
      await waitForText(page, '暂无反馈记录')
      await page.getByLabel('反馈内容').fill('hi')
      await page.getByRole('button', { name: '提交反馈' }).click()
      await waitForText(page, '当前客户端版本暂不支持该操作')
      t.skip(`needs ${missing.join(', ')}`)
      return
    }
    await sidebarButton(page, '反馈').click()
    await waitForText(page, '暂无反馈记录')
    // Headless the log folder is not opened on the server: its path is shown.
    await page.getByRole('button', { name: '打开日志目录' }).click()
    const logDir = page.getByLabel('日志目录（在运行客户端的机器上）')
    await logDir.waitFor()
    assert.equal(await logDir.inputValue(), join(client.paths.roaming, 'logs'))
    const text = page.getByLabel('反馈内容')
    const send = page.getByRole('button', { name: '提交反馈' })
    await text.fill('   ')
    assert.equal(await send.isDisabled(), true)
    await text.fill('  hi  ')
    await send.click()
    await waitForText(page, '感谢反馈，我们已收到')
    await page.locator('.feedback-content', { hasText: /^hi$/ }).waitFor()
    const sent = await (await fetch(`${sim.control}/record?path=/vmx/api/feedback`)).json()
    assert.equal(sent.find((r) => r.method === 'POST').body.content, 'hi')

    await text.fill('x'.repeat(500))
    await text.press('End')
    await page.keyboard.type('y')
    assert.equal((await text.inputValue()).length, 500)
    assert.equal(await page.locator('.feedback-line .mono').textContent(), '500/500')
    await screenshots(page, 'feedback')

    // A scripted history and a platform that does not take logs.
    await control(sim, '/script', {
      endpoint: '/api/feedback/history',
      replies: [{ data: [{ content: '旧的反馈\n第二行', productCode: null, clientVersion: null, createdAt: '2026-03-07T09:05:00' }] }],
    })
    await control(sim, '/settings', { remoteConfig: { feedbackLogEnabled: false } })
    await sidebarButton(page, '首页').click()
    await sidebarButton(page, '反馈').click()
    await page.locator('.col-time', { hasText: '03/07 09:05' }).waitFor()
    assert.equal(await page.locator('tbody .col-version').first().textContent(), '—')
    await page.waitForTimeout(300)
    assert.equal(await page.getByRole('button', { name: '打开日志目录' }).count(), 0)
    assert.deepEqual(app.opened(), [], 'xdg-open is not run')
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})

test('with the platform down the feedback page names the failure in plain words, not the library\'s', async () => {
  const down = await startSimulator({ port: 0 })
  const app = await openApp(down)
  const { page, client } = app
  try {
    await smsLogin(page)
    await down.close()
    await sidebarButton(page, '反馈').click()
    await page.getByLabel('反馈内容').fill('hi')
    await page.getByRole('button', { name: '提交反馈' }).click()
    await page.locator('[role="alert"]', { hasText: /^网络错误: / }).waitFor()
    assert.equal(await page.locator('[role="alert"]', { hasText: /^网络错误: / }).textContent(), '网络错误: 无法连接到服务器')
    assert.match(readFileSync(client.paths.log, 'utf8'), /Couldn't connect to server/)
  } finally {
    await app.close()
    await down.close()
  }
})

test('settings on a build without an update key: 检查更新 asks the platform; 立即更新 says where to get a release', async () => {
  const app = await openApp(sim, { env: { VELMORASTIC_UPDATER_PUBKEY: '' } })
  const { page } = app
  const dir = mkdtempSync(join(tmpdir(), 'velmorastic-ui-release-'))
  try {
    await smsLogin(page)
    await sidebarButton(page, '设置').click()
    const card = page.locator('.client-card')
    await card.getByRole('button', { name: '检查更新' }).click()
    await card.getByText('✓ 已是最新版本（v0.4.9）').waitFor({ timeout: 15000 })
    assert.equal(await card.locator('.text-danger').count(), 0)

    const file = restartProbe(dir, '/dev/null')
    await setRelease(sim, { version: '0.5.0', file, signature: 'not used', notes: '新版本说明' })
    await card.getByRole('button', { name: '检查更新' }).click()
    await card.getByText('发现新版本').waitFor({ timeout: 15000 })
    assert.equal(await card.locator('.update-box .mono').textContent(), 'v0.5.0')
    await card.getByRole('button', { name: '立即更新' }).click()
    await card.locator('.text-danger').waitFor({ timeout: 15000 })
    assert.equal(await card.locator('.text-danger').textContent(),
      '更新失败：此版本不能自行更新（构建时未配置更新公钥），请到平台官网下载新版本安装包手动安装')
    assert.equal(await card.getByRole('button', { name: '立即更新' }).isEnabled(), true)
    await screenshots(page, 'settings-keyless-update')
    assert.deepEqual(app.problems, [])
  } finally {
    await control(sim, '/updater', { absent: true })
    await app.close()
    rmSync(dir, { recursive: true, force: true })
  }
})

test('withdrawals headless: the payout binding shows a link beside its QR code and opens a tab', async () => {
  const app = await openApp(sim)
  const { page } = app
  try {
    await smsLogin(page)
    await control(sim, '/settings', { remoteConfig: { withdrawal: { minAmount: 1, singleMaxAmount: 200, dailyMaxAmount: 500 } } })
    await control(sim, '/earnings', { currentEarnings: 120.5, totalEarned: 130, totalWithdrawn: 0, settleAfterMs: 0 })
    await sidebarButton(page, '提现').click()
    await waitForText(page, '当前可提现 ¥120')
    // The tab stands open; the owner has not finished there yet.
    const tab = await nextTab(page, '**/wechat/pay-bind?*')
    await page.getByLabel('提现金额').fill('10')
    await page.locator('.withdraw-card').getByRole('button', { name: '提现', exact: true }).click()
    const bind = dialog(page, '绑定提现账户')
    const link = bind.getByRole('link', { name: '未自动打开？点此在新标签页打开' })
    await link.waitFor({ timeout: 15000 })
    const record = await (await fetch(`${sim.control}/record?path=/vmx/user/wechat/pay-bind-url`)).json()
    const url = record.at(-1).reply.data
    assert.equal(await link.getAttribute('href'), url)
    assert.equal(await readQrCode(bind.locator('canvas')), url, 'the QR code stays beside it')
    assert.deepEqual(await tab(), { url, hasOpener: false })
    await screenshots(page, 'withdrawals-bind-headless')

    await fetch(url) // the owner finishes the binding
    await bind.waitFor({ state: 'detached', timeout: 10000 })
    assert.deepEqual(app.opened(), [], 'xdg-open is not run')
    assert.deepEqual(app.problems, [])
  } finally {
    await app.close()
  }
})
