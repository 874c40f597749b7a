// The account and money commands against the simulator: bindings, feedback,
// the user and node records, and — after the main road has earned — the
// summary, the statistics and a withdrawal from request to payout.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startSimAndClient } from './lib/sim-client.mjs'
import { call, sendTasks, simControl, stopNode, until, waitAnswered, walkRoad } from '../../tools/demo/road.mjs'

const UNREADABLE = '响应解析失败: error decoding response body'
const MERGE_TEXT = '该手机号已注册，请用手机号登录该账号，并在其账户页绑定微信，即可将两个账号（含余额）合并'
const BINDINGS = [
  ['wechat_bind_url', { role: 'supplier' }],
  ['wechat_pay_bind_url', { role: 'supplier' }],
  ['wechat_unbind', {}],
  ['wechat_pay_unbind', {}],
  ['bind_phone', { phone: '13800000009', code: '123456' }],
]
const WITHDRAWAL_KEYS = ['id', 'amount', 'status', 'transferNo', 'failReason', 'snapshotBalance', 'periodStart', 'periodEnd',
  'withdrawnAt', 'createdAt']

const http = (sim, path) => sim.record().filter((e) => e.kind === 'http' && e.path === `/vmx${path}`)
const failure = (answer) => (answer.ok ? { ok: true, value: answer.value } : answer.value)

describe('account commands of a logged-in client', () => {
  let sim
  let c
  before(async () => {
    ;({ sim, client: c } = await startSimAndClient({ login: 'auth-file' }))
  })
  after(async () => {
    await c?.stop()
    await sim?.close()
  })

  test('bindings answer their URLs or null and send the role as a query', async () => {
    for (const [name, args] of BINDINGS) {
      const answer = await c.invoke(name, args)
      assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer.value)}`)
      if (name.endsWith('_url')) {
        assert.match(answer.value, /^http:\/\/127\.0\.0\.1:\d+\/wechat\/(pay-)?bind\?ticket=/)
        // The owner scans it: the account is bound, so the unbinding below has something to undo.
        assert.equal((await fetch(answer.value)).status, 200)
      } else {
        assert.equal(answer.value, null, name)
      }
    }
    for (const path of ['/user/wechat/bind-url', '/user/wechat/pay-bind-url']) {
      const [sent] = http(sim, path)
      assert.deepEqual(sent.query, { role: 'supplier' })
      assert.equal(sent.method, 'GET')
    }
    assert.deepEqual(http(sim, '/user/wechat').map((e) => e.method), ['DELETE'])
    assert.deepEqual(http(sim, '/user/wechat/pay').map((e) => e.method), ['DELETE'])
    assert.deepEqual(http(sim, '/user/phone/bind')[0].body, { code: '123456', phone: '13800000009' })
    assert.deepEqual(sim.violations(), [])
  })

  test('a phone of another account answers the merge text; refusals their texts', async () => {
    await simControl(sim, '/script', { endpoint: '/user/phone/bind', replies: [{ code: 40904, message: '该手机号已注册' }, { code: 40000 }] })
    assert.deepEqual(failure(await c.invoke('bind_phone', { phone: '13800000001', code: '123456' })), { message: MERGE_TEXT })
    assert.deepEqual(failure(await c.invoke('bind_phone', { phone: '13800000001', code: '123456' })), { message: '绑定失败' })
    await simControl(sim, '/script', { endpoint: 'DELETE /user/wechat/pay', replies: [{ code: 40000 }] })
    assert.deepEqual(failure(await c.invoke('wechat_pay_unbind')), { message: '解绑失败' })
    await simControl(sim, '/script', { endpoint: '/user/wechat/pay-bind-url', replies: [{ code: 0, data: null }] })
    assert.deepEqual(failure(await c.invoke('wechat_pay_bind_url', { role: 'supplier' })), { message: '响应数据为空' })
  })

  test('the user record keeps its absent fields as nulls, in order', async () => {
    await simControl(sim, '/script', { endpoint: '/supplier-client/me', replies: [{ data: { userId: 7, extra: 1 } }, { data: { userId: 1.5 } }] })
    const answer = await c.invoke('get_user_info')
    assert.equal(answer.ok, true, JSON.stringify(answer.value))
    assert.equal(JSON.stringify(answer.value),
      '{"userId":7,"nickname":null,"phone":null,"phoneBound":null,"wechatBound":null,"wechatPayStatus":null,"avatarUrl":null}')
    assert.deepEqual(failure(await c.invoke('get_user_info')), { message: UNREADABLE })
    const real = await call(c, 'get_user_info')
    assert.deepEqual(Object.keys(real), ['userId', 'nickname', 'phone', 'phoneBound', 'wechatBound', 'wechatPayStatus', 'avatarUrl'])
    assert.equal(real.phone, '13800000009')
  })

  test('node info passes the platform refusal on, an empty text without a message', async () => {
    await simControl(sim, '/script', {
      endpoint: '/supplier-client/node/info',
      replies: [{ code: 40400 }, { code: 40400, message: '节点不存在' }, { data: { status: 'online', nodeId: 3 } }],
    })
    assert.deepEqual(failure(await c.invoke('get_node_info')), { message: '' })
    assert.deepEqual(failure(await c.invoke('get_node_info')), { message: '节点不存在' })
    assert.deepEqual(await call(c, 'get_node_info'), { status: 'online', lastHeartbeatAt: null })
    const machineIds = new Set(http(sim, '/supplier-client/node/info').map((e) => e.query.machineId))
    assert.equal(machineIds.size, 1)
    assert.match([...machineIds][0], /^[0-9a-f]{32}$/)
  })

  test('usage with a fraction makes the statistics unreadable', async () => {
    await simControl(sim, '/script', {
      endpoint: '/supplier-client/earnings/stats',
      replies: [{ data: { totalCount: 1, products: [{ productCode: 'chat', billingUnit: 'token', successCount: 1, usage: 12.5, earnings: 1 }] } }],
    })
    assert.deepEqual(failure(await c.invoke('get_inference_stats')), { message: UNREADABLE })
  })

  test('feedback history fails whole for an item without createdAt', async () => {
    assert.equal((await call(c, 'submit_feedback', { content: 'first' })), null)
    const history = await call(c, 'get_feedback_history')
    assert.equal(history.length, 1)
    assert.deepEqual(Object.keys(history[0]), ['content', 'productCode', 'clientVersion', 'createdAt'])
    assert.equal(history[0].content, 'first')
    await simControl(sim, '/script', {
      endpoint: '/api/feedback/history',
      replies: [{ data: [{ content: 'a', createdAt: '2026-12-15T10:00:00' }, { content: 'b' }] }],
    })
    assert.deepEqual(failure(await c.invoke('get_feedback_history')), { message: UNREADABLE })
  })

  test('logged out, every binding answers "未登录" and sends nothing', async () => {
    await call(c, 'logout')
    const before = sim.record().filter((e) => e.kind === 'http').length
    for (const [name, args] of BINDINGS) {
      assert.deepEqual(failure(await c.invoke(name, args)), { message: '未登录' }, name)
    }
    assert.equal(sim.record().filter((e) => e.kind === 'http').length, before)
  })
})

describe('earnings after the main road', () => {
  let sim
  let client
  let road
  before(async () => {
    ;({ sim, client } = await startSimAndClient({ timeScale: 0.05 }))
    road = await walkRoad(client, sim)
    const sent = await sendTasks(sim, { count: 3 })
    await waitAnswered(sim, sent.inferenceIds)
  })
  after(async () => {
    if (road) await stopNode(client).catch(() => {})
    await client?.stop()
    await sim?.close()
  })

  test('the summary and the statistics show what the platform credited', async () => {
    const { ledgers: [ledger] } = await simControl(sim, '/earnings', {})
    assert.ok(ledger.totalEarned > 0, JSON.stringify(ledger))
    const summary = await client.invoke('get_earnings_summary')
    assert.equal(summary.ok, true, JSON.stringify(summary.value))
    assert.deepEqual(summary.value, { currentEarnings: ledger.currentEarnings, totalEarned: ledger.totalEarned, totalWithdrawn: 0 })
    assert.deepEqual(Object.keys(summary.value), ['currentEarnings', 'totalEarned', 'totalWithdrawn'])

    const stats = await call(client, 'get_inference_stats')
    const platform = http(sim, '/supplier-client/earnings/stats').at(-1).reply.data
    assert.deepEqual(stats, platform)
    assert.equal(stats.totalCount, 3)
    assert.deepEqual(Object.keys(stats.products[0]), ['productCode', 'billingUnit', 'successCount', 'usage', 'earnings'])
    assert.equal(stats.products[0].productCode, 'chat')
  })

  test('a registered node sends its feedback with its node id and no lookup', async () => {
    const lookups = http(sim, '/supplier-client/node/info').length
    assert.equal(await call(client, 'submit_feedback', { content: '  hi  ' }), null)
    assert.equal(http(sim, '/supplier-client/node/info').length, lookups)
    const [sent] = http(sim, '/api/feedback')
    assert.deepEqual(Object.keys(sent.body), ['clientVersion', 'content', 'context', 'nodeId', 'role'])
    assert.equal(sent.body.content, 'hi')
    assert.equal(sent.body.nodeId, road.status.node_id)
    assert.equal(sent.body.role, 'supplier')
    assert.equal(sent.body.clientVersion, '0.4.9')
    const context = JSON.parse(sent.body.context)
    assert.equal(sent.body.context, JSON.stringify(context))
    assert.deepEqual(Object.keys(context), ['engineBuildNo', 'engineVersion', 'gpuBackend', 'gpuModel', 'loadedModel', 'os', 'vramMb'])
    assert.equal(context.os, 'linux')
    assert.equal(context.loadedModel, 'sim-chat-q4')
    const config = await call(client, 'get_config')
    assert.equal(context.engineVersion, config.engineVersion ?? null)
    assert.deepEqual(sim.violations(), [])
  })

  test('a withdrawal needs the payout binding, then goes from pending to completed', async () => {
    await simControl(sim, '/earnings', { currentEarnings: 100, settleAfterMs: 800 })
    const refused = await client.invoke('withdraw', { amount: '10' })
    assert.deepEqual(failure(refused), { message: '请先绑定提现微信' })

    const url = await call(client, 'wechat_pay_bind_url', { role: 'supplier' })
    assert.equal((await fetch(url)).status, 200)
    assert.equal((await call(client, 'get_user_info')).wechatPayStatus, 'active')

    const id = await call(client, 'withdraw', { amount: '10' })
    assert.ok(Number.isInteger(id), JSON.stringify(id))
    assert.deepEqual(http(sim, '/supplier-client/earnings/withdraw').at(-1).body, { amount: '10' })

    const first = await call(client, 'get_withdrawals', {})
    assert.deepEqual(Object.keys(first), ['total', 'page', 'pageSize', 'items'])
    assert.deepEqual([first.total, first.page, first.pageSize], [1, 1, 20])
    assert.deepEqual(Object.keys(first.items[0]), WITHDRAWAL_KEYS)
    assert.equal(first.items[0].id, id)
    assert.equal(first.items[0].status, 'pending')
    assert.equal(first.items[0].withdrawnAt, null)
    assert.deepEqual(http(sim, '/supplier-client/earnings/withdrawals').at(-1).query, { page: '1', pageSize: '20' })

    const settled = await until(async () => {
      const list = await call(client, 'get_withdrawals', { page: 1 })
      return { done: list.items[0].status !== 'pending', value: list.items[0] }
    }, { timeoutMs: 10000, what: 'the payout' })
    assert.equal(settled.status, 'completed')
    assert.deepEqual(Object.keys(settled), WITHDRAWAL_KEYS)
    assert.equal(typeof settled.transferNo, 'string')
    const summary = await call(client, 'get_earnings_summary')
    assert.equal(summary.totalWithdrawn, 10)

    const bad = await client.invoke('get_withdrawals', { page: -1 })
    assert.equal(bad.ok, false)
    assert.match(bad.value, /^invalid args `page` for command `get_withdrawals`/)
  })
})
