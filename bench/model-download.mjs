// Downloads the simulator's 1 GiB model file on loopback, through the client
// (download_model over the bridge) and with `curl -o` + sync, in turn for
// several rounds, and prints min/median/max of both and their ratio.
//
//   VELMORASTIC_BUILD_DIR=$PWD/build node bench/model-download.mjs [--rounds 3]
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { mkdtempSync, rmSync, statSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient } from '../tests/system/lib/client.mjs'
import { startSimulator } from '../tools/platform-sim/sim.mjs'

const MODEL = 'sim-bench-1g'
const FILE = 'sim-bench-1g.gguf'
const USER_AGENT =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36'
const roundsAt = process.argv.indexOf('--rounds')
const ROUNDS = roundsAt > 0 ? Number(process.argv[roundsAt + 1]) : 3
const run = promisify(execFile)

const mibPerSecond = (bytes, ms) => bytes / (1024 * 1024) / (ms / 1000)
const spread = (values) => {
  const s = [...values].sort((a, b) => a - b)
  return { min: s[0], median: s[Math.floor((s.length - 1) / 2)], max: s.at(-1) }
}
const cell = ({ min, median, max }) => `${median.toFixed(1)} (${min.toFixed(1)}–${max.toFixed(1)}) MiB/s`

const sim = await startSimulator({ port: 0 })
const scratch = mkdtempSync(join(tmpdir(), 'velmorastic-bench-dl-'))
let client
try {
  const info = await (await fetch(`${sim.control}/files/${FILE}`)).json()
  client = await startClient({ home: scratch, env: { VELMORASTIC_API_BASE: sim.api } })

  async function viaClient() {
    const started = performance.now()
    const answer = await client.invoke('download_model', {
      modelName: MODEL,
      files: [{ role: 'main', filename: FILE, downloadUrl: info.url }],
    })
    const ms = performance.now() - started
    if (!answer.ok) throw new Error(`download_model failed: ${JSON.stringify(answer.value)}`)
    if (statSync(answer.value).size !== info.size) throw new Error('the client\'s file has the wrong size')
    rmSync(answer.value)
    return mibPerSecond(info.size, ms)
  }
  async function viaCurl() {
    const target = join(scratch, 'curl.gguf')
    const started = performance.now()
    // Asynchronous: the simulator serves from this very process. The client
    // syncs its file before the rename, so the reference does too.
    await run('curl', ['-sS', '-f', '-A', USER_AGENT, '-o', target, info.url])
    await run('sync', [target])
    const ms = performance.now() - started
    if (statSync(target).size !== info.size) throw new Error('curl\'s file has the wrong size')
    rmSync(target)
    return mibPerSecond(info.size, ms)
  }

  const clientRates = []
  const curlRates = []
  for (let r = 0; r < ROUNDS; r++) {
    const order = r % 2 === 0 ? [viaClient, viaCurl] : [viaCurl, viaClient]
    for (const side of order) (side === viaClient ? clientRates : curlRates).push(await side())
  }
  const c = spread(clientRates)
  const k = spread(curlRates)
  console.log(`file: ${FILE}, ${info.size} bytes, loopback, ${ROUNDS} rounds in turn`)
  console.log(`client download_model: ${cell(c)}`)
  console.log(`curl -o && sync:       ${cell(k)}`)
  console.log(`ratio client/curl (medians): ${(c.median / k.median).toFixed(2)}`)
} finally {
  await client?.stop()
  await sim.close()
  rmSync(scratch, { recursive: true, force: true })
}
