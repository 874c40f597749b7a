// The GPU record and the machine's momentary figures as the front end reads
// them from the real client.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { startClient } from './lib/client.mjs'

describe('detect_gpu and get_machine_metrics', () => {
  let c
  before(async () => { c = await startClient() })
  after(async () => { await c?.stop() })

  test('detect_gpu answers the GpuInfo record in declared order', async () => {
    const { ok, value } = await c.invoke('detect_gpu')
    assert.equal(ok, true, JSON.stringify(value))
    assert.deepEqual(Object.keys(value), ['model', 'vramMb', 'vramAvailableMb', 'backend', 'vendor', 'cudaVersion', 'driverVersion'])
  })

  test('get_machine_metrics answers the declared keys; GPU figures are left out without the library', async () => {
    const first = await c.invoke('get_machine_metrics')
    assert.equal(first.ok, true, JSON.stringify(first.value))
    // This machine has no NVIDIA management library.
    assert.deepEqual(Object.keys(first.value), ['gpuInfo', 'cpuUtil', 'memUsedMb', 'memTotalMb'])
    const detect = await c.invoke('detect_gpu')
    assert.deepEqual(first.value.gpuInfo, detect.value)
    assert.ok(first.value.memTotalMb > 0 && first.value.memUsedMb <= first.value.memTotalMb)
    assert.ok(Number.isInteger(first.value.cpuUtil) && first.value.cpuUtil >= 0 && first.value.cpuUtil <= 100)
    const second = await c.invoke('get_machine_metrics')
    assert.equal(second.ok, true)
    assert.ok(second.value.cpuUtil >= 0 && second.value.cpuUtil <= 100)
  })
})
