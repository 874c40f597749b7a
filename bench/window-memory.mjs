// The memory of the window mode's web process (WebKitWebProcess) against a
// plain React page in a plain WebKitGTK 4.1 window, in the same run: the real
// `velmorastic` opens its window on an Xvfb display (against the simulator,
// once logged in on the home page and once on the login screen), the
// reference host (bench/window_reference_host.cpp, every WebKit setting at
// its default) shows a one-component React page built by the front end's own
// Vite and React. Client and reference runs alternate; each figure shows the
// median (min–max) of the rounds, read after the page has settled.
//
//   VELMORASTIC_BUILD_DIR=$PWD/build node bench/window-memory.mjs [--rounds 3] [--settle-ms 10000] [--detail]
//
// The build needs -DVELMORASTIC_BENCH=ON (for the reference host). --detail
// prints the largest mappings of each web process measured.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { cpus, loadavg, tmpdir, totalmem } from 'node:os'
import { dirname, extname, join, normalize } from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'
import { buildDir, clientEnv, clientPaths, repoRoot } from '../tests/system/lib/client.mjs'
import { loggedInHome } from '../tests/system/lib/platform-login.mjs'
import { desktopBinary, desktopSkipReason } from '../tests/ui/lib/desktop-build.mjs'
import { startSimulator } from '../tools/platform-sim/sim.mjs'
import { option, flag } from './lib/options.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const ROUNDS = Number(option('--rounds', 3))
const SETTLE_MS = Number(option('--settle-ms', 10000))
const DETAIL = flag('--detail')
const SAMPLES = 3
const SCREEN = '1280x800x24'
const referenceHost = join(buildDir, 'bench', 'window_reference_host')
const webModules = join(repoRoot, 'web', 'node_modules')

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

async function until(what, probe, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs
  for (;;) {
    const value = probe()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

function fail(text) {
  console.error(`window-memory: ${text}`)
  process.exit(1)
}

// --- the reference page ----------------------------------------------------

async function buildReferencePage(outDir) {
  const vite = await import(pathToFileURL(join(webModules, 'vite', 'dist', 'node', 'index.js')))
  const { default: react } = await import(pathToFileURL(join(webModules, '@vitejs', 'plugin-react', 'dist', 'index.js')))
  await vite.build({
    configFile: false,
    root: join(here, 'window-reference'),
    base: './',
    logLevel: 'warn',
    plugins: [react()],
    // The page's sources lie outside web/; React comes from the front end's own packages.
    resolve: { alias: { react: join(webModules, 'react'), 'react-dom': join(webModules, 'react-dom') } },
    build: { outDir, emptyOutDir: true, sourcemap: false, assetsInlineLimit: 0, modulePreload: { polyfill: false } },
  })
}

const contentTypes = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css' }

// Serves the built page on loopback (as the client's bridge serves its own)
// and counts the page's "rendered" calls.
function servePage(dir) {
  let rendered = 0
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname))
    if (path === '/rendered') {
      rendered += 1
      res.writeHead(204).end()
      return
    }
    const file = join(dir, path === '/' ? 'index.html' : path)
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404).end()
      return
    }
    res.writeHead(200, { 'content-type': contentTypes[extname(file)] ?? 'application/octet-stream' })
    res.end(readFileSync(file))
  })
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({
      url: `http://127.0.0.1:${server.address().port}/`,
      rendered: () => rendered,
      close: () => server.close(),
    }))
  })
}

// --- the display -----------------------------------------------------------

// Xvfb on a free display number (it writes the number to fd 3).
function startXvfb() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', SCREEN, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  })
  let stderr = ''
  proc.stderr.on('data', (d) => (stderr += d))
  return new Promise((resolve, reject) => {
    let text = ''
    proc.stdio[3].on('data', (d) => {
      text += d
      if (text.includes('\n')) resolve({ display: `:${text.trim()}`, stop: () => proc.kill('SIGTERM') })
    })
    proc.once('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${stderr}`)))
  })
}

// --- processes and memory --------------------------------------------------

function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
  } catch {
    return null
  }
}

function programOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0]
  } catch {
    return ''
  }
}

// The WebKitWebProcess pids below `root`.
function webProcessesUnder(root) {
  const found = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    const pid = Number(name)
    if (!programOf(pid).endsWith('WebKitWebProcess')) continue
    for (let p = parentOf(pid), hops = 0; p && p > 1 && hops < 8; p = parentOf(p), hops++) {
      if (p === root) {
        found.push(pid)
        break
      }
    }
  }
  return found
}

const alive = (pid) => existsSync(`/proc/${pid}`) && parentOf(pid) !== null

// Rss, Pss and the anonymous part of the Pss of one process, in MB.
function memoryOf(pid) {
  const fields = {}
  for (const line of readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').split('\n')) {
    const m = /^(\w+):\s+(\d+) kB/.exec(line)
    if (m) fields[m[1]] = Number(m[2]) / 1024
  }
  return { rss: fields.Rss, pss: fields.Pss, anon: fields.Pss_Anon ?? NaN }
}

// The mappings holding the most, grouped by what they map.
function largestMappings(pid, count = 15) {
  const sizes = new Map()
  let current = null
  for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line)
    if (head) {
      current = head[1] || '[anonymous]'
      continue
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line)
    if (rss && current) sizes.set(current, (sizes.get(current) ?? 0) + Number(rss[1]) / 1024)
  }
  return [...sizes].sort((a, b) => b[1] - a[1]).slice(0, count)
}

async function measureSettled(root, label) {
  const [pid] = await until(`the web process of ${label}`, () => {
    const pids = webProcessesUnder(root)
    return pids.length ? pids : null
  })
  await sleep(SETTLE_MS)
  const samples = []
  for (let i = 0; i < SAMPLES; i++) {
    if (i) await sleep(1000)
    samples.push(memoryOf(pid))
  }
  const median = (key) => samples.map((s) => s[key]).sort((a, b) => a - b)[Math.floor(SAMPLES / 2)]
  if (DETAIL) {
    console.log(`\n${label}, web process ${pid}:`)
    for (const [name, mb] of largestMappings(pid)) console.log(`  ${mb.toFixed(1).padStart(7)} MB  ${name}`)
  }
  return { pid, rss: median('rss'), pss: median('pss'), anon: median('anon') }
}

async function stopProcess(proc, webPid) {
  if (proc.exitCode === null && proc.signalCode === null) {
    const exited = new Promise((resolve) => proc.once('exit', resolve))
    proc.kill('SIGTERM')
    const ended = await Promise.race([exited.then(() => true), sleep(10000).then(() => false)])
    if (!ended) proc.kill('SIGKILL')
  }
  // The next run starts only once this one's web process is gone.
  await until('the web process to end', () => !alive(webPid), 10000).catch(() => {
    try {
      process.kill(webPid, 'SIGKILL')
    } catch {}
  })
}

// --- the runs --------------------------------------------------------------

async function clientRun(sim, display, screen) {
  const home = screen === 'home' ? await loggedInHome(sim) : mkdtempSync(join(tmpdir(), 'velmorastic-win-'))
  const env = clientEnv(home, { VELMORASTIC_API_BASE: sim.api, DISPLAY: display })
  const { log } = clientPaths(home)
  const proc = spawn(desktopBinary, [], { env, stdio: ['ignore', 'ignore', 'pipe'] })
  let stderr = ''
  proc.stderr.on('data', (d) => (stderr += d))
  let result
  try {
    await until('the page to connect', () => {
      if (proc.exitCode !== null) throw new Error(`client ended (${proc.exitCode}): ${stderr}`)
      return existsSync(log) && readFileSync(log, 'utf8').includes('page connected')
    })
    result = await measureSettled(proc.pid, `client, ${screen}`)
  } finally {
    await stopProcess(proc, result?.pid ?? 0)
    rmSync(home, { recursive: true, force: true })
  }
  return result
}

async function referenceRun(page, display) {
  const home = mkdtempSync(join(tmpdir(), 'velmorastic-ref-'))
  const env = clientEnv(home, { DISPLAY: display })
  const proc = spawn(referenceHost, [page.url], { env, stdio: ['ignore', 'ignore', 'pipe'] })
  let stderr = ''
  proc.stderr.on('data', (d) => (stderr += d))
  const before = page.rendered()
  let result
  try {
    await until('the reference page to render', () => {
      if (proc.exitCode !== null) throw new Error(`reference host ended (${proc.exitCode}): ${stderr}`)
      return page.rendered() > before
    })
    result = await measureSettled(proc.pid, 'reference')
  } finally {
    await stopProcess(proc, result?.pid ?? 0)
    rmSync(home, { recursive: true, force: true })
  }
  return result
}

// --- the table -------------------------------------------------------------

function spread(values) {
  const s = [...values].sort((a, b) => a - b)
  return { min: s[0], median: s[Math.floor((s.length - 1) / 2)], max: s[s.length - 1] }
}
const shown = ({ min, median, max }) => `${median.toFixed(1)} (${min.toFixed(1)}–${max.toFixed(1)})`

function printTable(runs) {
  const rows = []
  for (const [screen, label] of [['home', 'home page, logged in'], ['login', 'login screen']]) {
    for (const [key, what] of [['rss', 'RSS'], ['pss', 'PSS'], ['anon', 'anonymous PSS']]) {
      const client = spread(runs[screen].map((r) => r[key]))
      const reference = spread(runs.reference.map((r) => r[key]))
      rows.push([`web process ${what} MB, ${label}`, shown(client), shown(reference),
        (client.median - reference.median).toFixed(1), (client.median / reference.median).toFixed(2)])
    }
  }
  const head = ['figure', 'client', 'reference', 'client − ref', 'ratio']
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)))
  const line = (cells) => `| ${cells.map((c, i) => c.padEnd(widths[i])).join(' | ')} |`
  console.log(line(head))
  console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`)
  for (const r of rows) console.log(line(r))
}

async function main() {
  const skip = desktopSkipReason(['Xvfb'], /libwebkit2gtk/, 'the desktop window')
  if (skip) fail(skip)
  if (!existsSync(referenceHost)) {
    fail(`no reference host at ${referenceHost}: configure with -DVELMORASTIC_BENCH=ON and build window_reference_host`)
  }
  if (!existsSync(join(webModules, 'vite'))) fail('web/node_modules is missing: run scripts/setup')

  const pageDir = mkdtempSync(join(tmpdir(), 'velmorastic-refpage-'))
  await buildReferencePage(pageDir)
  const page = await servePage(pageDir)
  const sim = await startSimulator({ prebuildPackages: false })
  const xvfb = await startXvfb()
  const runs = { home: [], login: [], reference: [] }
  try {
    const load = loadavg()[0].toFixed(1)
    console.log(`${cpus().length} × ${cpus()[0].model.trim()}, ${Math.round(totalmem() / 2 ** 30)} GB, load ${load}; ` +
      `screen ${SCREEN}, settle ${SETTLE_MS} ms, ${ROUNDS} rounds`)
    for (let round = 0; round < ROUNDS; round++) {
      // Alternating order, so neither side always runs on a warmer machine.
      const order = round % 2 === 0 ? ['reference', 'home', 'login'] : ['login', 'home', 'reference']
      for (const which of order) {
        const r = which === 'reference' ? await referenceRun(page, xvfb.display) : await clientRun(sim, xvfb.display, which)
        runs[which].push(r)
        console.error(`round ${round + 1} ${which}: RSS ${r.rss.toFixed(1)} MB, PSS ${r.pss.toFixed(1)} MB`)
      }
    }
    console.log(`load at the end ${loadavg()[0].toFixed(1)}`)
    printTable(runs)
  } finally {
    xvfb.stop()
    await sim.close?.()
    page.close()
    rmSync(pageDir, { recursive: true, force: true })
  }
}

main().then(() => process.exit(0), (e) => fail(e.stack ?? String(e)))
