// The platform's remote configuration as the front end reads it, against the
// simulator: the declared record in declared order, the feedback switch, and
// replies that must not be taken.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { simControl } from '../../tools/demo/road.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'

const CONFIG = '/supplier-client/config'

describe('remote configuration commands', () => {
  let sim
  let c
  before(async () => {
    ;({ sim, client: c } = await startSimAndClient({ login: 'auth-file' }))
  })
  after(async () => {
    await c?.stop()
    await sim?.close()
  })

  test('get_remote_config answers the declared keys in order, amounts as floats', async () => {
    const answer = await c.invoke('get_remote_config')
    assert.equal(answer.ok, true, JSON.stringify(answer.value))
    assert.deepEqual(Object.keys(answer.value), ['withdrawal', 'heartbeat', 'inference', 'feedbackLogEnabled', 'products'])
    assert.deepEqual(answer.value.heartbeat, { intervalSec: 10, metricIntervalSec: 30 })
    assert.deepEqual(answer.value.inference, { totalSec: 120 })
    assert.deepEqual(answer.value.products[1], { code: 'chat', displayName: '对话' })
    // Number forms are visible only in the frame's text.
    assert.match(answer.raw, /"withdrawal":\{"minAmount":1\.0,"singleMaxAmount":500\.0,"dailyMaxAmount":2000\.0\}/)
    assert.match(answer.raw, /"heartbeat":\{"intervalSec":10,"metricIntervalSec":30\},"inference":\{"totalSec":120\}/)
  })

  test('undeclared keys are dropped and absent products come back as []', async () => {
    await simControl(sim, '/script', {
      endpoint: CONFIG,
      replies: [{
        data: {
          withdrawal: { minAmount: 1, singleMaxAmount: 2, dailyMaxAmount: 3, currency: 'CNY' },
          heartbeat: { intervalSec: 0, metricIntervalSec: 0 },
          inference: { totalSec: 5 },
          feedbackLogEnabled: false,
          future: { x: [1, null] },
        },
      }],
    })
    const { ok, value } = await c.invoke('get_remote_config')
    assert.deepEqual({ ok, value }, {
      ok: true,
      value: {
        withdrawal: { minAmount: 1, singleMaxAmount: 2, dailyMaxAmount: 3 },
        heartbeat: { intervalSec: 0, metricIntervalSec: 0 },
        inference: { totalSec: 5 },
        feedbackLogEnabled: false,
        products: [],
      },
    })
  })

  test('unreadable, refused and empty replies fail with their texts', async () => {
    const cases = [
      [{ body: '{"code":0,"code":0,"data":null}', contentType: 'application/json' }, '响应解析失败: error decoding response body'],
      [{ data: { withdrawal: { minAmount: 1 } } }, '响应解析失败: error decoding response body'],
      [{ code: 7, message: '配置维护中' }, '配置维护中'],
      [{ code: 7 }, '获取配置失败'],
      [{ code: 0, data: null }, '响应数据为空'],
    ]
    for (const [reply, text] of cases) {
      await simControl(sim, '/script', { endpoint: CONFIG, replies: [reply] })
      const { ok, value } = await c.invoke('get_remote_config')
      assert.deepEqual({ ok, value }, { ok: false, value: { message: text } }, JSON.stringify(reply))
    }
  })

  test('is_feedback_log_enabled is true only for a readable reply that says so', async () => {
    const first = await c.invoke('is_feedback_log_enabled')
    assert.deepEqual([first.ok, first.value], [true, true])
    const falses = [
      { code: 0, data: null },
      { code: 5, message: 'x' },
      { status: 500, body: 'oops' },
      { body: '{"code":0,"code":0}', contentType: 'application/json' },
    ]
    for (const reply of falses) {
      await simControl(sim, '/script', { endpoint: CONFIG, replies: [reply] })
      const answer = await c.invoke('is_feedback_log_enabled')
      assert.deepEqual([answer.ok, answer.value], [true, false], JSON.stringify(reply))
    }
  })
})
