import { describe, expect, it } from 'vitest'
import { backendLabel, modelSegments, vulkanFallbackHint } from './machine'

describe('backendLabel', () => {
  const cases = [
    { backend: 'CudaV12', cudaVersion: '12.4', want: 'NVIDIA CUDA 12.4' },
    { backend: 'CudaV12', cudaVersion: null, want: 'NVIDIA CUDA' },
    { backend: 'Metal', want: 'Apple Metal' },
    { backend: 'Vulkan', want: 'Vulkan' },
    { backend: 'Cpu', want: 'CPU（无 GPU）' },
    { backend: 'Rocm', want: 'Rocm' },
  ]
  for (const c of cases) {
    it(`${c.backend} ${c.cudaVersion ?? ''}`, () => expect(backendLabel(c)).toBe(c.want))
  }
})

describe('vulkanFallbackHint', () => {
  const gpu = { model: 'GTX', vendor: 'NVIDIA', vramMb: 8192, backend: 'Vulkan' }
  it('names the CUDA and driver versions when known', () => {
    expect(vulkanFallbackHint({ ...gpu, cudaVersion: '11.8', driverVersion: '516.94' })).toMatch(/^当前 CUDA 11\.8（驱动 516\.94）， Vulkan/)
  })
  it('says unknown without them', () => {
    expect(vulkanFallbackHint({ ...gpu, cudaVersion: null, driverVersion: null })).toMatch(/^当前 CUDA 未知， Vulkan/)
  })
})

describe('modelSegments', () => {
  it('takes loaded models with a VRAM need, in turn colours, capped at the whole', () => {
    const catalog = [
      { name: 'a', minVramMb: 2048 },
      { name: 'b', minVramMb: null },
      { name: 'c', minVramMb: 12288 },
    ]
    const { segments, shareMb } = modelSegments([{ model: 'a' }, { model: 'b' }, { model: 'c' }, { model: 'gone' }], catalog, 8192)
    expect(shareMb).toBe(14336)
    expect(segments.map((s) => [s.name, s.widthPercent, s.title])).toEqual([
      ['a', 25, 'a 约 2.0 G'],
      ['c', 100, 'c 约 12.0 G'],
    ])
    expect(segments[0].colour).not.toBe(segments[1].colour)
  })
})
