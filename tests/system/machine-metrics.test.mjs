// The GPU record and the machine's momentary figures as the front end reads
// them from the real client.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient } from './lib/client.mjs'

// A stand-in nvidia-smi answering the two queries the client makes.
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

describe('detect_gpu with an NVIDIA card', () => {
  let c, bin
  before(async () => {
    bin = stubNvidiaSmi()
    c = await startClient({ env: { PATH: `${bin}:${process.env.PATH}` } })
  })
  after(async () => {
    await c?.stop()
    rmSync(bin, { recursive: true, force: true })
  })

  test('a 24 GiB card gives the NVIDIA record with CUDA 12 and the versions', async () => {
    const { ok, value } = await c.invoke('detect_gpu')
    assert.equal(ok, true, JSON.stringify(value))
    assert.deepEqual(value, {
      model: 'NVIDIA GeForce RTX 4090', vramMb: 24576, vramAvailableMb: 23012, backend: 'CudaV12',
      vendor: 'NVIDIA', cudaVersion: '12.4', driverVersion: '551.86',
    })
  })
})
