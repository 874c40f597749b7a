// Downloads the simulator's 1 GiB model file on loopback twice in one run:
// through the client (download_model over the bridge) and with `curl -o`, and
// prints both throughputs and their ratio.
//
//   VELMORASTIC_BUILD_DIR=$PWD/build node bench/model-download.mjs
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

const mibPerSecond = (bytes, ms) => bytes / (1024 * 1024) / (ms / 1000)

const sim = await startSimulator({ port: 0 })
const scratch = mkdtempSync(join(tmpdir(), 'velmorastic-bench-dl-'))
let client
try {
  const info = await (await fetch(`${sim.control}/files/${FILE}`)).json()

  client = await startClient({ home: scratch, env: { VELMORASTIC_API_BASE: sim.api } })
  const started = performance.now()
  const answer = await client.invoke('download_model', {
    modelName: MODEL,
    files: [{ role: 'main', filename: FILE, downloadUrl: info.url }],
  })
  const clientMs = performance.now() - started
  console.log(`client done in ${(clientMs / 1000).toFixed(2)} s`)
  if (!answer.ok) throw new Error(`download_model failed: ${JSON.stringify(answer.value)}`)
  if (statSync(answer.value).size !== info.size) throw new Error('the client\'s file has the wrong size')
  rmSync(answer.value)

  const curlTarget = join(scratch, 'curl.gguf')
  const curlStarted = performance.now()
  // Asynchronous: the simulator serves from this very process.
  await promisify(execFile)('curl', ['-sS', '-f', '-A', USER_AGENT, '-o', curlTarget, info.url])
  const curlMs = performance.now() - curlStarted
  if (statSync(curlTarget).size !== info.size) throw new Error('curl\'s file has the wrong size')

  const clientRate = mibPerSecond(info.size, clientMs)
  const curlRate = mibPerSecond(info.size, curlMs)
  console.log(`file: ${FILE}, ${info.size} bytes, loopback`)
  console.log(`client download_model: ${(clientMs / 1000).toFixed(2)} s, ${clientRate.toFixed(1)} MiB/s`)
  console.log(`curl -o:               ${(curlMs / 1000).toFixed(2)} s, ${curlRate.toFixed(1)} MiB/s`)
  console.log(`ratio client/curl: ${(clientRate / curlRate).toFixed(2)}`)
} finally {
  await client?.stop()
  await sim.close()
  rmSync(scratch, { recursive: true, force: true })
}
