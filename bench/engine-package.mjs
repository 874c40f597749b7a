// download_engine of a 200 MB llama package through the real client (over
// the bridge, as the settings page starts it) against `curl -o` + `bsdtar -x`
// of the same package from the same simulator, in turn, min/median/max.
// The package is the fake llama-server padded to 200 MB with data that does
// not compress, so download, checksum and unpack all do full work.
//
//   VELMORASTIC_BUILD_DIR=$PWD/build node bench/engine-package.mjs [--rounds 3]
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { randomBytes } from 'node:crypto'
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync, appendFileSync, chmodSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient, buildDir } from '../tests/system/lib/client.mjs'
import { startSimulator } from '../tools/platform-sim/sim.mjs'
import { call, smsLogin, simControl } from '../tools/demo/road.mjs'

const roundsAt = process.argv.indexOf('--rounds')
const ROUNDS = roundsAt > 0 ? Number(process.argv[roundsAt + 1]) : 3
const PAD_BYTES = 200 * 1024 * 1024
const run = promisify(execFile)
const spread = (values) => {
  const s = [...values].sort((a, b) => a - b)
  return { min: s[0], median: s[Math.floor((s.length - 1) / 2)], max: s.at(-1) }
}
const cell = ({ min, median, max }) => `${median.toFixed(2)} (${min.toFixed(2)}–${max.toFixed(2)}) s`

const scratch = mkdtempSync(join(tmpdir(), 'velmorastic-bench-pkg-'))
const engines = join(scratch, 'engines')
mkdirSync(engines)
const fakes = join(buildDir, 'tools/fake-engines')
for (const name of readdirSync(fakes)) {
  try { copyFileSync(join(fakes, name), join(engines, name)) } catch {}
}
const padded = join(engines, 'llama-server')
for (let left = PAD_BYTES; left > 0; left -= 1 << 24) appendFileSync(padded, randomBytes(Math.min(left, 1 << 24)))
chmodSync(padded, 0o755)

const sim = await startSimulator({ port: 0, enginesDir: engines })
let client
try {
  client = await startClient({ home: join(scratch, 'home'), env: { VELMORASTIC_API_BASE: sim.api } })
  await smsLogin(client)
  const { policy } = await simControl(sim, '/packages', { engineType: 'llama_cpp', variant: 'good' })
  const pkg = policy.packages[0]

  async function viaClient() {
    const started = performance.now()
    await call(client, 'download_engine', { engineType: 'llama_cpp' })
    return (performance.now() - started) / 1000
  }
  async function viaCurl() {
    const dir = join(scratch, 'curl')
    rmSync(dir, { recursive: true, force: true })
    mkdirSync(dir)
    const file = join(dir, pkg.fileName)
    const started = performance.now()
    await run('curl', ['-sS', '-f', '-o', file, pkg.downloadUrl])
    await run('bsdtar', ['-xf', file, '-C', dir])
    return (performance.now() - started) / 1000
  }

  const clientTimes = []
  const curlTimes = []
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 === 0 ? ['client', 'curl'] : ['curl', 'client']
    for (const side of order) {
      if (side === 'client') clientTimes.push(await viaClient())
      else curlTimes.push(await viaCurl())
    }
  }
  const c = spread(clientTimes)
  const k = spread(curlTimes)
  console.log(`package ${pkg.fileName}, ~${Math.round(PAD_BYTES / 1048576)} MiB, ${ROUNDS} rounds in turn`)
  console.log(`client download_engine: ${cell(c)}`)
  console.log(`curl -o && bsdtar -x:   ${cell(k)}`)
  console.log(`ratio (reference time ÷ client time, medians): ${(k.median / c.median).toFixed(2)}`)
} finally {
  await client?.stop()
  await sim.close()
  rmSync(scratch, { recursive: true, force: true })
}
