import { describe, expect, it } from 'vitest'
import type { MachineMetrics } from '../stores/node'
import { forecastLine, forecastVram } from './forecast'
import { formatMib, formatPrice, formatUsage, priceText, probeFigures, yuan } from './format'
import { groupByProduct, sortByProduct } from './grouping'
import { probeLine } from './probe'

const gpu = (vramMb: number, memTotalMb = 32768): MachineMetrics => ({ gpuInfo: { backend: 'CudaV12', vramMb }, memTotalMb })

describe('usage texts by billing unit', () => {
  it.each([
    ['char', 12345, '1.2 万 字符'],
    ['char', 9999, '9,999 字符'],
    ['char', 10000, '1.0 万 字符'],
    ['second', 5400, '1.5 小时'],
    ['second', 59, '1 分钟'],
    ['second', 3599, '60 分钟'],
    ['second', 86400, '1.0 天'],
    ['token', 1234567, '1,234,567 tokens'],
    ['page', 12, '12 页'],
    ['piece', 3, '3 张'],
    ['image', 12345, '12,345'],
  ])('%s %d reads %s', (unit, usage, text) => {
    expect(formatUsage(unit, usage)).toBe(text)
  })
})

describe('figures', () => {
  it('writes a self-probe as whole tokens per second and the first-token time', () => {
    expect(probeFigures(41.6, 380)).toBe('42 tok/s · 首字 380ms')
  })

  it.each([
    [0.05, '¥0.050'],
    [0.12, '¥0.12'],
    [0.1, '¥0.10'],
    [0.099, '¥0.099'],
  ])('price %d reads %s', (price, text) => {
    expect(formatPrice(price)).toBe(text)
  })

  it('prices tokens by input and output, other units by the input price', () => {
    expect(priceText({ billingUnit: 'token', billingUnitDisplayName: '千 token', inputPrice: 0.1, outputPrice: 0.5 })).toBe(
      '输入 ¥0.10 / 输出 ¥0.50 千 token',
    )
    expect(priceText({ billingUnit: 'minute', billingUnitDisplayName: '分钟', inputPrice: 0.05, outputPrice: 0 })).toBe('¥0.050 分钟')
    expect(priceText({ billingUnit: 'image', billingUnitDisplayName: null, inputPrice: 0.12, outputPrice: 0 })).toBe('¥0.12')
  })

  it('writes memory below 1 GiB in M and from 1 GiB on in G', () => {
    expect(formatMib(1023)).toBe('1023 M')
    expect(formatMib(1024)).toBe('1.0 G')
    expect(formatMib(6996)).toBe('6.8 G')
  })

  it('writes money with its decimals, or a dash before it is known', () => {
    expect(yuan(12.5, 6)).toBe('¥ 12.500000')
    expect(yuan(null, 2)).toBe('¥ —')
  })
})

describe('forecastVram', () => {
  it('warns from 85 % and writes the figures in G', () => {
    expect(forecastVram(2900, gpu(8192), 4096)).toEqual({ afterMb: 6996, totalMb: 8192, level: 'warn' })
    expect(forecastLine({ name: 'm', engineType: 'llama_cpp', files: [], minVramMb: 2900 }, gpu(8192), 4096)).toEqual({
      text: '⚠：加载后预计 6.8 G / 8.0 G，机器可能变卡',
      level: 'warn',
    })
  })

  it('is over when the candidate exactly fills the memory', () => {
    expect(forecastVram(4096, gpu(8192), 4096).level).toBe('over')
    expect(forecastLine({ name: 'm', engineType: 'llama_cpp', files: [], minVramMb: 4096 }, gpu(8192), 4096)?.text).toBe(
      '⚠ 显存不足：加载后预计 8.0 G / 8.0 G',
    )
  })

  it('compares with the machine memory on a machine without a GPU', () => {
    const cpu: MachineMetrics = { gpuInfo: { backend: 'Cpu', vramMb: 0 }, memTotalMb: 16384 }
    expect(forecastVram(2048, cpu, 0)).toEqual({ afterMb: 2048, totalMb: 16384, level: 'ok' })
  })

  it('says nothing without metrics, without a footprint or when it fits', () => {
    const row = { name: 'm', engineType: 'llama_cpp', files: [] }
    expect(forecastLine({ ...row, minVramMb: 2900 }, null, 0)).toBeNull()
    expect(forecastLine({ ...row, minVramMb: null }, gpu(8192), 0)).toBeNull()
    expect(forecastLine({ ...row, minVramMb: 1000 }, gpu(8192), 0)).toBeNull()
  })
})

describe('probe line', () => {
  const failedAck = { model: 'm', passed: false, code: 'PROBE_SLOW', message: '速度 3 tok/s', detail: '' }

  it('shows only the self-probe failure, whatever the platform said', () => {
    expect(probeLine({ ok: false, firstTokenMs: 1, tokPerSec: 1 }, failedAck, true)?.kind).toBe('self-failed')
  })

  it('waits for the quality check of a loaded model, then shows its failure with the hint', () => {
    expect(probeLine(undefined, undefined, true)).toEqual({ kind: 'checking', text: '质检中…' })
    expect(probeLine(undefined, { model: 'm', passed: true }, true)).toBeNull()
    expect(probeLine(undefined, failedAck, true)).toEqual({
      kind: 'platform-failed',
      text: '⚠ 平台质检未通过：速度 3 tok/s。推理速度未达标：关闭占卡程序后卸载重试（挖矿/游戏/渲染会抢占显卡）',
      tooltip: 'PROBE_SLOW',
    })
    expect(probeLine(undefined, { ...failedAck, code: 'NEW_CODE', detail: 'x' }, true)).toMatchObject({
      text: '⚠ 平台质检未通过：速度 3 tok/s。建议卸载',
      tooltip: 'x',
    })
    expect(probeLine(undefined, failedAck, false)).toBeNull()
  })
})

describe('grouping by product', () => {
  const products = [
    { code: 'chat', displayName: '对话' },
    { code: 'tts', displayName: '' },
    { code: 'ocr', displayName: '识字' },
  ]
  const row = (name: string, productCode?: string) => ({ name, productCode, engineType: 'llama_cpp', files: [] })

  it('follows the dictionary, skips empty products and puts unknown codes last under 其他', () => {
    const groups = groupByProduct([row('a', 'x'), row('b', 'tts'), row('c', 'chat'), row('d'), row('e', 'chat')], products)
    expect(groups.map((g) => [g.title, g.rows.map((r) => r.name)])).toEqual([
      ['对话', ['c', 'e']],
      ['tts', ['b']],
      ['其他', ['a', 'd']],
    ])
  })

  it('sorts statistics by the dictionary, unknown codes after all others in their order', () => {
    const items = [{ productCode: 'z' }, { productCode: 'ocr' }, { productCode: 'y' }, { productCode: 'chat' }]
    expect(sortByProduct(items, products).map((i) => i.productCode)).toEqual(['chat', 'ocr', 'z', 'y'])
  })
})
