// A stand-in nvidia-smi for the client's PATH: it answers from gpu.csv beside
// it (no file: no NVIDIA GPU) and notes every call in nvidia-smi.calls.
import { chmodSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

export const GPU_24G = { name: 'NVIDIA Sim RTX', totalMb: 24000, freeMb: 22000 }

// setGpu(null) takes the GPU away; queries() counts the GPU records asked for.
export function gpuStub(root) {
  const bin = join(root, 'bin')
  mkdirSync(bin, { recursive: true })
  const program = join(bin, 'nvidia-smi')
  writeFileSync(program, `#!/bin/sh
dir=$(dirname "$0")
echo "$*" >> "$dir/nvidia-smi.calls"
[ -f "$dir/gpu.csv" ] || exit 9
case "$1" in
  --query-gpu=*) cat "$dir/gpu.csv" ;;
  *) echo "| NVIDIA-SMI 550.54    Driver Version: 550.54    CUDA Version: 12.4 |" ;;
esac
`)
  chmodSync(program, 0o755)
  const calls = join(bin, 'nvidia-smi.calls')
  return {
    bin,
    setGpu(gpu) {
      const csv = join(bin, 'gpu.csv')
      if (gpu) writeFileSync(csv, `${gpu.name}, ${gpu.totalMb}, ${gpu.freeMb}\n`)
      else rmSync(csv, { force: true })
    },
    queries: () => (existsSync(calls) ? readFileSync(calls, 'utf8').split('\n').filter((l) => l.startsWith('--query-gpu')).length : 0),
  }
}
