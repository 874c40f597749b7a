// download_engine of a 200 MiB llama package through the real client (over
// the bridge, as the settings page starts it) against `curl -o` + `bsdtar -xf`
// of the same package from the same simulator, rounds in turn (after one
// warm-up round each), median (min–max). The package is the fake llama-server
// padded to 200 MiB with data that does not compress, so download, checksum
// and unpack all do full work. Neither side syncs: the client unpacks the
// package once and deletes it, as bsdtar's caller would.
//
// The client's stages are read from its own progress events, seen on the
// bridge as the page sees them: the first "extracting" (90) ends the download
// and its checksum, the second (95) ends the unpack; after it come the self
// test, the swap and the clean-up. The unpack stage is set against
// `bsdtar -xf` of curl's copy of the same bytes.
//
//   VELMORASTIC_BUILD_DIR=$PWD/build node bench/engine-package.mjs [--rounds 5] [--binary path/to/velmorastic]
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { randomBytes } from 'node:crypto'
import { appendFileSync, chmodSync, copyFileSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient, buildDir, clientBinary } from '../tests/system/lib/client.mjs'
import { startSimulator } from '../tools/platform-sim/sim.mjs'
import { call, smsLogin, simControl } from '../tools/demo/road.mjs'
import { option } from './lib/options.mjs'

const ROUNDS = Number(option('--rounds', 5))
const BINARY = option('--binary', clientBinary)
const PAD_BYTES = 200 * 1024 * 1024
const run = promisify(execFile)
const seconds = (from, to) => (to - from) / 1000
const spread = (values) => {
  const s = [...values].sort((a, b) => a - b)
  return { min: s[0], median: s[Math.floor((s.length - 1) / 2)], max: s.at(-1) }
}
const cell = (v) => (v ? `${v.median.toFixed(3)} (${v.min.toFixed(3)}–${v.max.toFixed(3)})` : '—')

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
  client = await startClient({ binary: BINARY, home: join(scratch, 'home'), env: { VELMORASTIC_API_BASE: sim.api } })
  await smsLogin(client)
  const { policy } = await simControl(sim, '/packages', { engineType: 'llama_cpp', variant: 'good' })
  const pkg = policy.packages[0]

  async function viaClient() {
    const marks = []
    const off = client.listen('download-progress', (p) => {
      if (p.engineType === 'llama_cpp' && p.stage === 'extracting') marks.push(performance.now())
    })
    const started = performance.now()
    await call(client, 'download_engine', { engineType: 'llama_cpp' })
    const ended = performance.now()
    off()
    if (marks.length !== 2) throw new Error(`expected two "extracting" events, saw ${marks.length}`)
    return {
      whole: seconds(started, ended),
      download: seconds(started, marks[0]),
      unpack: seconds(marks[0], marks[1]),
      after: seconds(marks[1], ended),
    }
  }
  async function viaCurl() {
    const dir = join(scratch, 'curl')
    rmSync(dir, { recursive: true, force: true })
    mkdirSync(dir)
    const file = join(dir, pkg.fileName)
    const out = join(dir, 'out')
    mkdirSync(out)
    const started = performance.now()
    await run('curl', ['-sS', '-f', '-o', file, pkg.downloadUrl])
    const downloaded = performance.now()
    await run('bsdtar', ['-xf', file, '-C', out])
    const ended = performance.now()
    return { whole: seconds(started, ended), download: seconds(started, downloaded), unpack: seconds(downloaded, ended) }
  }

  await viaClient()
  await viaCurl()
  const clientRuns = []
  const curlRuns = []
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 === 0 ? [viaClient, viaCurl] : [viaCurl, viaClient]
    for (const side of order) (side === viaClient ? clientRuns : curlRuns).push(await side())
  }

  const rows = [
    ['download_engine, whole (s)', 'whole'],
    ['download + checksum (s; reference: curl -o)', 'download'],
    ['unpack (s; reference: bsdtar -xf)', 'unpack'],
    ['self test, swap, clean-up (s)', 'after'],
  ]
  console.log(`package ${pkg.fileName}, ${Math.round(PAD_BYTES / 1048576)} MiB, ${ROUNDS} rounds in turn after a warm-up, load ${loadavg()[0].toFixed(1)}`)
  console.log(`client: ${BINARY}`)
  console.log('| figure | client | reference | ratio (reference ÷ client) |')
  console.log('|---|---|---|---|')
  for (const [label, key] of rows) {
    const c = spread(clientRuns.map((x) => x[key]))
    const k = key in curlRuns[0] ? spread(curlRuns.map((x) => x[key])) : null
    console.log(`| ${label} | ${cell(c)} | ${cell(k)} | ${k ? (k.median / c.median).toFixed(2) : '—'} |`)
  }
} finally {
  await client?.stop()
  await sim.close()
  rmSync(scratch, { recursive: true, force: true })
}
