import { describe, expect, it, vi } from 'vitest'
import { useEngineInstallStore } from './engineInstall'

describe('engine install hand-over', () => {
  it('consume returns the list once and logs both steps', () => {
    const log = vi.spyOn(console, 'log').mockImplementation(() => {})
    const store = useEngineInstallStore.getState()
    expect(store.consume()).toEqual([])
    store.setPending(['llama_cpp', 'sd_cpp'])
    expect(useEngineInstallStore.getState().consume()).toEqual(['llama_cpp', 'sd_cpp'])
    expect(useEngineInstallStore.getState().consume()).toEqual([])
    expect(log).toHaveBeenCalledWith('[engine-install] setPending:', ['llama_cpp', 'sd_cpp'])
    expect(log).toHaveBeenCalledWith('[engine-install] consume:', ['llama_cpp', 'sd_cpp'])
    log.mockRestore()
  })
})
