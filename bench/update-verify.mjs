// The self-update of a 256 MiB release through the real client (updater_check
// and updater_install over the bridge, against the simulator's update
// endpoint) against `curl -o` + `sync` + `minisign -V` of the same file, for
// both signature forms (the prehashed default and the legacy `-l` one),
// rounds in turn after one warm-up round each, median (min–max).
//
// Figures per form:
// - the whole install: the client's updater_install (download, sync,
//   signature, rename over its executable) against curl, sync and minisign;
// - verification: the client's part after its download is on disk (from its
//   "finished" progress event to the answer: the signature check and the
//   rename) against `minisign -V` alone;
// - peak RSS: the client's growth during the install (its peak, reset before
//   each install, over its size before) against minisign's peak.
//
//   VELMORASTIC_BUILD_DIR=$PWD/build node bench/update-verify.mjs [--rounds 3] [--binary path/to/velmorastic]
import { execFile } from 'node:child_process'
import { promisify } from 'node:util'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { loadavg, tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient, clientBinary } from '../tests/system/lib/client.mjs'
import { clientCopy, makeKeyPair, signFile } from '../tests/system/lib/updates.mjs'
import { startSimulator } from '../tools/platform-sim/sim.mjs'
import { option } from './lib/options.mjs'

const ROUNDS = Number(option('--rounds', 3))
const BINARY = option('--binary', clientBinary)
const SIZE = 256 * 1024 * 1024
const VERSION = '99.0.0'
const run = promisify(execFile)
const seconds = (from, to) => (to - from) / 1000
const spread = (values) => {
  const s = [...values].sort((a, b) => a - b)
  return { min: s[0], median: s[Math.floor((s.length - 1) / 2)], max: s.at(-1) }
}
const cell = (v, digits) => `${v.median.toFixed(digits)} (${v.min.toFixed(digits)}–${v.max.toFixed(digits)})`

function procStatusKb(pid, field) {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
  if (!m) throw new Error(`no ${field} in /proc/${pid}/status`)
  return Number(m[1])
}

const scratch = mkdtempSync(join(tmpdir(), 'velmorastic-bench-update-'))
const sim = await startSimulator({ port: 0, prebuildPackages: false })
let client
try {
  const keys = makeKeyPair(scratch, 'release')
  // A "new executable" that ends at once, padded to the release size.
  const head = Buffer.from('#!/bin/sh\nexit 0\n')
  const content = Buffer.concat([head, randomBytes(SIZE - head.length)])
  const pkg = join(scratch, 'release')
  writeFileSync(pkg, content)
  const forms = {}
  for (const legacy of [false, true]) {
    const signature = signFile(keys, pkg, { legacy })
    const sigFile = join(scratch, `release.${legacy ? 'legacy' : 'prehashed'}.sig`)
    writeFileSync(sigFile, signature)
    forms[legacy ? 'legacy (-l)' : 'prehashed'] = { signature, sigFile }
  }

  const home = mkdtempSync(join(scratch, 'client-'))
  const binary = clientCopy(home)
  if (BINARY !== clientBinary) writeFileSync(binary, readFileSync(BINARY))
  client = await startClient({
    binary,
    home,
    env: { VELMORASTIC_API_BASE: sim.api, VELMORASTIC_UPDATER_PUBKEY: keys.pubkey },
  })
  const releaseUrl = () => sim.state.updater.describe().release.url

  async function viaClient() {
    const found = await client.invoke('updater_check')
    if (found.value?.version !== VERSION) throw new Error(`updater_check: ${JSON.stringify(found)}`)
    let finished = null
    const off = client.listen('updater-progress', (p) => {
      if (p.event === 'finished') finished = performance.now()
    })
    const rssBefore = procStatusKb(client.pid, 'VmRSS')
    writeFileSync(`/proc/${client.pid}/clear_refs`, '5')  // resets the peak to the current size
    const started = performance.now()
    const answer = await client.invoke('updater_install', { version: VERSION })
    const ended = performance.now()
    off()
    if (!answer.ok) throw new Error(`updater_install: ${JSON.stringify(answer.value)}`)
    if (finished === null) throw new Error('no "finished" progress event')
    const peak = procStatusKb(client.pid, 'VmHWM')
    return { whole: seconds(started, ended), verify: seconds(finished, ended), rssMb: (peak - rssBefore) / 1024 }
  }

  async function viaMinisign({ sigFile }) {
    const file = join(scratch, 'curl-release')
    rmSync(file, { force: true })
    const started = performance.now()
    await run('curl', ['-sS', '-f', '-o', file, releaseUrl()])
    await run('sync', [file])
    const synced = performance.now()
    const { stderr } = await run('/usr/bin/time', ['-f', '%M', 'minisign', '-q', '-V', '-m', file, '-x', sigFile, '-P', keys.keyLine])
    const ended = performance.now()
    const peakKb = Number(stderr.trim().split('\n').at(-1))
    return { whole: seconds(started, ended), verify: seconds(synced, ended), rssMb: peakKb / 1024 }
  }

  console.log(`release of ${SIZE / 1048576} MiB, ${ROUNDS} rounds in turn after a warm-up, load ${loadavg()[0].toFixed(1)}`)
  console.log(`client: ${BINARY}`)
  console.log('| figure | client | reference | ratio (reference ÷ client) |')
  console.log('|---|---|---|---|')
  for (const [name, form] of Object.entries(forms)) {
    sim.state.updater.configure({ version: VERSION, content, signature: form.signature })
    // The reference must hold too, or the figures compare nothing.
    await viaMinisign(form)
    await viaClient(form)
    const clientRuns = []
    const refRuns = []
    for (let r = 0; r < ROUNDS; r++) {
      const order = r % 2 === 0 ? [viaClient, viaMinisign] : [viaMinisign, viaClient]
      for (const side of order) (side === viaClient ? clientRuns : refRuns).push(await side(form))
    }
    const rows = [
      ['whole install (s; reference: curl -o, sync, minisign -V)', 'whole', 3, (c, k) => (k / c).toFixed(2)],
      ['verification after the download (s; reference: minisign -V)', 'verify', 3, (c, k) => (k / c).toFixed(2)],
      ['peak RSS during it (MB; client: growth over its idle size)', 'rssMb', 1, () => '—'],
    ]
    for (const [label, key, digits, ratio] of rows) {
      const c = spread(clientRuns.map((x) => x[key]))
      const k = spread(refRuns.map((x) => x[key]))
      console.log(`| ${name}: ${label} | ${cell(c, digits)} | ${cell(k, digits)} | ${ratio(c.median, k.median)} |`)
    }
  }
} finally {
  await client?.stop()
  await sim.close()
  rmSync(scratch, { recursive: true, force: true })
}
