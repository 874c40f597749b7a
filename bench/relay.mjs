// The client's relay, end to end, against references in the same run: the
// real `velmorastic --headless` logs in at the simulator, installs the llama
// package (the fake llama-server), downloads and loads the chat model and
// joins a minimal node endpoint (bench/lib/node-sink.mjs, a process of its
// own); the tasks then go the way a user's work goes (node WebSocket in,
// engine, token frames out over the node WebSocket). Each figure alternates client and reference runs
// and shows min, median and max.
//
//   VELMORASTIC_BUILD_DIR=$PWD/build node bench/relay.mjs [--rounds 5] [--quick]
//     [--relay 128x250,32x1000]   only these relay runs (streams x tokens)
//     [--relay-only]              stop after the relay runs (for profiles)
//     [--only intake,paced]       only these figure groups: relay (throughput and
//                                 bursting latency), frames (with relay), paced, intake, rss
//
// Figures (reference in brackets):
//   the sink's own ceiling, frames/s from a pusher that costs nothing per frame
//                                                      [the client's best relay figure]
//   relay tokens/s at 1, 8, 32, 128 bursting streams   [a direct reader of the same engine]
//   token frames/s through the node WebSocket          [a Node ws client pushing into the same sink]
//   engine-to-reader latency p50/p99, 32 bursting and 32 paced streams  [direct reader]
//   the client's CPU per relayed token over the 32-stream runs           [the goal, 3 µs]
//   client-added p99 of the paced streams     [what a minimal Node relay adds, bench/lib/floor-relay.mjs]
//   task intake p99 at 100 tasks/s (sink send -> engine read)           [direct request -> engine read;
//                                                                        the same through the minimal relay]
//   idle RSS headless                                                  [the goal, 40 MB]
// Below the table: how late a thread sleeping 10 ms woke during the paced
// and intake runs (bench/lib/wake-probe.mjs), the machine's own floor for
// their p99.
import { execFile, fork } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, readlinkSync,
  renameSync, rmSync, statSync, writeFileSync, closeSync } from 'node:fs'
import { cpus, tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { startClient, clientBinary } from '../tests/system/lib/client.mjs'
import { processesUnder, portArgument } from '../tests/system/lib/processes.mjs'
import { startSimulator } from '../tools/platform-sim/sim.mjs'
import { call, downloadModel, installEngine, loadModel, simControl, smsLogin, until } from '../tools/demo/road.mjs'
import { startNodeSink, now } from './lib/node-sink.mjs'
import { option, flag } from './lib/options.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const ROUNDS = Number(option('--rounds', 5))
const QUICK = flag('--quick')
const MODEL = 'sim-chat-q4'
const MS = 1e6

// Streams and tokens per stream of the throughput figures: about 16–32 k
// tokens a run, so every run lasts long enough to be measured, and the whole
// table fits in a few minutes.
const RELAY_LIST = option('--relay', null)
const RELAY = RELAY_LIST
  ? RELAY_LIST.split(',').map((item) => {
    const [streams, tokens] = item.split('x').map(Number)
    return { streams, tokens }
  })
  : QUICK
    ? [{ streams: 8, tokens: 500 }, { streams: 32, tokens: 250 }]
    : [{ streams: 1, tokens: 2000 }, { streams: 8, tokens: 2000 }, { streams: 32, tokens: 1000 }, { streams: 128, tokens: 250 }]
const GROUPS = ['relay', 'frames', 'paced', 'intake', 'rss']
const ONLY = new Set(option('--only', flag('--relay-only') ? 'relay' : GROUPS.join(','))
  .split(',').map((g) => g.trim()).filter(Boolean))
for (const g of ONLY) if (!GROUPS.includes(g)) throw new Error(`--only: unknown group ${g} (one of ${GROUPS.join(', ')})`)
// The frame rate is read off the widest relay run.
if (ONLY.has('frames')) ONLY.add('relay')
const wanted = (group) => ONLY.has(group)
const PACED = { streams: 32, tokens: QUICK ? 50 : 200, delayMs: 10 }
const INTAKE = { rate: 100, tasks: QUICK ? 100 : 300 }
const PUSHED_FRAMES = QUICK ? 50000 : 200000
const CEILING_FRAMES = QUICK ? 200000 : 1000000
const DIRECT_READERS = 4

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))
const ns = (v) => BigInt(v)

function quantile(sorted, q) {
  if (!sorted.length) return NaN
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]
}
const sortNum = (a) => [...a].sort((x, y) => x - y)
const spread = (values) => {
  const s = sortNum(values)
  return { min: s[0], median: s[Math.floor((s.length - 1) / 2)], max: s[s.length - 1] }
}

// A stand-in nvidia-smi that reports one large GPU, so the engine is sized
// for 128 streams as on a server card.
function gpuStub(root) {
  const bin = join(root, 'bin')
  mkdirSync(bin, { recursive: true })
  writeFileSync(join(bin, 'nvidia-smi'), `#!/bin/sh
case "$1" in
  --query-gpu=*) echo "NVIDIA Bench GPU, 81920, 81920" ;;
  *) echo "| NVIDIA-SMI 550.54    Driver Version: 550.54    CUDA Version: 12.4 |" ;;
esac
`)
  chmodSync(join(bin, 'nvidia-smi'), 0o755)
  return bin
}

function vmRssMb(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'))
  return Number(line.split(/\s+/)[1]) / 1024
}

// CPU time (user and system, all threads) the process has used, in µs.
function cpuMicros(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
  // utime and stime, fields 14 and 15, in clock ticks of 1/100 s.
  return (Number(fields[11]) + Number(fields[12])) * 1e4
}

function mappedLibraries(pid) {
  const libs = new Set()
  for (const line of readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')) {
    const path = line.split(/\s+/)[5]
    if (path && /\.so(\.|$)/.test(path)) libs.add(path)
  }
  return libs.size
}

// Every stream the engine finished since the last call: marker -> {received, emit}.
class TokenLog {
  constructor(path) { this.path = path; this.offset = 0 }
  take() {
    const out = new Map()
    if (!existsSync(this.path)) return out
    const size = statSync(this.path).size
    const fd = openSync(this.path, 'r')
    const buffer = Buffer.alloc(size - this.offset)
    readSync(fd, buffer, 0, buffer.length, this.offset)
    closeSync(fd)
    const text = buffer.toString('utf8')
    const complete = text.lastIndexOf('\n') + 1
    this.offset += Buffer.byteLength(text.slice(0, complete))
    for (const line of text.slice(0, complete).split('\n')) {
      if (!line) continue
      const entry = JSON.parse(line)
      const marker = JSON.parse(entry.body).messages.at(-1).content
      out.set(marker, { received: ns(entry.received_ns), emit: entry.emit_ns.map(ns) })
    }
    return out
  }
}

let serial = 0
const marker = (kind, i) => `bench ${kind} ${++serial} stream ${i}`
const messagesOf = (text) => [{ role: 'user', content: text }]

function taskFrame(text, maxTokens) {
  return {
    type: 'task', inferenceMode: 'autoregressive', inferenceId: `bench-${serial}-${Math.random().toString(36).slice(2)}`,
    model: MODEL, messages: messagesOf(text), maxTokens, temperature: 0.7, cachePrompt: true, nKeep: 0,
  }
}

// The body the client sends for such a task, so the engine does the same work for both.
function directBody(text, maxTokens) {
  return { model: MODEL, messages: messagesOf(text), stream: true, max_tokens: maxTokens, temperature: 0.7,
    timings_per_token: false, cache_prompt: true, n_keep: 0 }
}

// The reader processes, started once.
const readers = []
function startReaders(count) {
  for (let i = 0; i < count; i++) {
    const child = fork(join(here, 'lib/direct-reader.mjs'), [], { serialization: 'advanced' })
    readers.push(child)
  }
}

function runReader(reader, engine, bodies, intervalMs, startAtNs) {
  return new Promise((resolve, reject) => {
    reader.once('message', (answer) => (answer.ok ? resolve(answer.result) : reject(new Error(`direct reader: ${answer.error}`))))
    reader.send({ port: engine.port, key: engine.key, bodies, intervalMs, startAtNs: String(startAtNs) })
  })
}

// Many streams are read by several reader processes side by side, so the
// reference is never held back by one JavaScript thread; paced requests
// come from one, in order.
async function runDirect(engine, bodies, intervalMs = 0) {
  const n = intervalMs > 0 ? 1 : Math.min(readers.length, bodies.length)
  const shares = Array.from({ length: n }, (_, r) => bodies.filter((_b, i) => i % n === r))
  // Time enough for every reader to have its job.
  const startAtNs = now() + 20_000_000n
  const parts = await Promise.all(shares.map((share, r) => runReader(readers[r], engine, share, intervalMs, startAtNs)))
  return { streams: bodies.map((_b, i) => parts[i % n].streams[Math.floor(i / n)]) }
}

// The minimal relay, started once (and warmed) by the first figure that needs it.
let floorRelay
async function startFloorRelay(ctx) {
  if (floorRelay) return
  floorRelay = fork(join(here, 'lib/floor-relay.mjs'), [], { serialization: 'advanced' })
  const answer = await new Promise((resolve) => {
    floorRelay.once('message', resolve)
    floorRelay.send({ url: ctx.sink.relayUrl, port: ctx.engine.port, key: ctx.engine.key })
  })
  if (!answer.ok) throw new Error(`floor relay: ${answer.error}`)
  await clientRun(ctx, { streams: 8, tokens: 16, kind: 'warm', via: 'relay' })
}

// One run through the client (or, `via: 'relay'`, the minimal relay): n
// tasks (at `intervalMs` apart), waits for every result.
async function clientRun(ctx, { streams, tokens, intervalMs = 0, kind, via = 'node' }) {
  const { sink } = ctx
  sink.resetCounts()
  const sent = []
  const cpuBefore = cpuMicros(ctx.clientPid)
  const start = now()
  for (let i = 0; i < streams; i++) {
    if (intervalMs > 0 && i > 0) {
      const due = start + BigInt(Math.round(i * intervalMs * MS))
      const wait = Number(due - now()) / MS
      if (wait > 0) await sleep(wait)
    }
    const text = marker(kind, i)
    const frame = taskFrame(text, tokens)
    sent.push({ text, id: frame.inferenceId, task: sink.sendTask(frame, via) })
  }
  await sink.until(() => sent.every((s) => s.task.result), 180000, `results of ${streams} tasks`)
  const cpu = cpuMicros(ctx.clientPid) - cpuBefore
  await sink.collect()
  const failed = sent.filter((s) => !s.task.result.success)
  if (failed.length) throw new Error(`${failed.length} tasks failed: ${failed[0].task.result.errorMessage}`)
  const engineSide = ctx.tokenLog.take()
  // From the first task the sink sent to the last token it took: the hop
  // from this process to the sink's is the bench's, not the client's.
  const first = sent.map((s) => s.task.sent).reduce((a, b) => (b < a ? b : a))
  let end = 0n
  let count = 0
  const latencies = []
  const intake = []
  for (const s of sent) {
    const log = engineSide.get(s.text)
    if (!log) throw new Error(`the engine did not log stream ${s.text}`)
    intake.push(Number(log.received - s.task.sent) / MS)
    for (let k = 1; k <= log.emit.length; k++) {
      const stamp = s.task.tokens[k]
      if (stamp === undefined) throw new Error(`token ${k} of ${s.text} never reached the sink`)
      const at = sink.stampNs(stamp)
      latencies.push(Number(at - log.emit[k - 1]) / MS)
      if (at > end) end = at
      count++
    }
  }
  return { rate: count / (Number(end - first) / 1e9), latencies, intake, count, cpu }
}

async function directRun(ctx, { streams, tokens, intervalMs = 0, kind }) {
  const texts = Array.from({ length: streams }, (_, i) => marker(kind, i))
  const result = await runDirect(ctx.engine, texts.map((t) => directBody(t, tokens)), intervalMs)
  const engineSide = ctx.tokenLog.take()
  let count = 0
  let first = 0n
  let end = 0n
  const latencies = []
  const intake = []
  texts.forEach((text, i) => {
    const log = engineSide.get(text)
    if (!log) throw new Error(`the engine did not log stream ${text}`)
    const stream = result.streams[i]
    intake.push(Number(log.received - ns(stream.sent)) / MS)
    if (stream.arrivals.length !== log.emit.length) throw new Error(`direct stream ${text}: ${stream.arrivals.length} of ${log.emit.length} tokens`)
    log.emit.forEach((emitted, k) => latencies.push(Number(ns(stream.arrivals[k]) - emitted) / MS))
    count += log.emit.length
    // The same window as the client's: first request sent to last token read.
    if (!first || ns(stream.sent) < first) first = ns(stream.sent)
    const last = ns(stream.arrivals.at(-1))
    if (last > end) end = last
  })
  return { rate: count / (Number(end - first) / 1e9), latencies, intake, count }
}

// What the client (or another side) adds to a latency quantile: its run
// minus the reference run of the same round.
function added(runs, q, side = 'client') {
  return runs[side].map((c, r) => quantile(sortNum(c.latencies), q) - quantile(sortNum(runs.direct[r].latencies), q))
}

function setKnobs(ctx, values) {
  writeFileSync(`${ctx.knobs}.tmp`, JSON.stringify(values))
  renameSync(`${ctx.knobs}.tmp`, ctx.knobs)
}

// R rounds of client and reference runs, the order turning each round.
async function alternate(ctx, spec, sides = ['client', 'direct']) {
  const runs = Object.fromEntries(sides.map((side) => [side, []]))
  const runOf = {
    client: () => clientRun(ctx, spec),
    direct: () => directRun(ctx, spec),
    floor: () => clientRun(ctx, { ...spec, via: 'relay' }),
  }
  for (let r = 0; r < ROUNDS; r++) {
    const order = sides.map((_s, i) => sides[(i + r) % sides.length])
    for (const side of order) runs[side].push(await runOf[side]())
  }
  return runs
}

// Token frames/s the sink took from a pusher (frame-pusher.mjs, a Node ws
// client, or free-pusher.mjs, which costs nothing per frame).
async function pushFrames(sink, count, pusher = 'frame-pusher.mjs') {
  sink.resetCounts()
  await new Promise((resolve, reject) => {
    execFile(process.execPath, [join(here, 'lib', pusher), sink.url, String(count)], (error, _o, stderr) => {
      if (error) reject(new Error(`${pusher}: ${error.message} ${stderr}`))
      else resolve()
    })
  })
  const taken = await until(async () => {
    const counts = await sink.collect()
    return { done: counts.count >= count, value: counts }
  }, { timeoutMs: 30000, intervalMs: 20, what: 'pushed frames' })
  return taken.count / ((taken.last - taken.first) / 1e3)
}

const rows = []
let machineWake = null  // what wake-probe.mjs kept, once the paced and intake runs are over
const fmt = (v, digits) => (Number.isFinite(v) ? v.toFixed(digits) : '—')
const cell = (s, digits) => `${fmt(s.median, digits)} (${fmt(s.min, digits)}–${fmt(s.max, digits)})`
// A goal (limit: true) is met or not; a ratio of a difference that may be
// negative would say nothing.
function row(figure, client, reference, { digits = 0, higherIsBetter = true, limit = false, words = ['met', 'not met'] } = {}) {
  const c = Array.isArray(client) ? spread(client) : { min: client, median: client, max: client }
  const r = Array.isArray(reference) ? spread(reference) : { min: reference, median: reference, max: reference }
  const ratio = higherIsBetter ? c.median / r.median : r.median / c.median
  const verdict = limit ? (c.median < r.median ? words[0] : words[1]) : ratio.toFixed(2)
  rows.push([figure, cell(c, digits), cell(r, digits), verdict])
  console.error(`  ${figure}: client ${cell(c, digits)}, reference ${cell(r, digits)}`)
}

const wakeText = (w) => `a thread sleeping 10 ms woke ${fmt(w.p99, 2)} ms late at p99 and ${fmt(w.max, 2)} ms at worst ` +
  `(${w.sleeps} sleeps, p50 ${fmt(w.p50, 2)} ms) during the ${w.during} runs`

function printTable() {
  const head = ['figure', 'client', 'reference', 'ratio']
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)))
  const line = (cells) => `| ${cells.map((c, i) => c.padEnd(widths[i])).join(' | ')} |`
  console.log(line(head))
  console.log(`|${widths.map((w) => '-'.repeat(w + 2)).join('|')}|`)
  for (const r of rows) console.log(line(r))
  console.log(`\nmedian (min–max) of ${ROUNDS} runs each, client and reference alternating; ratio: client ÷ reference ` +
    '(latency and memory: reference ÷ client; goals: met when the median is below). Machine: ' +
    `${cpus().length} × ${cpus()[0]?.model ?? 'cpu'}, ${new Date().toISOString().slice(0, 16)}Z, client ${clientBinary}`)
  if (machineWake) console.log(`The machine's own wake: ${wakeText(machineWake)}.`)
}

const scratch = mkdtempSync(join(tmpdir(), 'velmorastic-bench-relay-'))
const sim = await startSimulator({ port: 0 })
const sink = await startNodeSink()
let client
const started = Date.now()
try {
  await simControl(sim, '/settings', {
    concurrencyProfile: { vramOverheadMb: 0, idle: { vramRatio: 1.0, modeCap: 128, bandwidthGain: 1000 } },
  })
  const knobs = join(scratch, 'fake-llama.json')
  const tokenLogPath = join(scratch, 'fake-llama-tokens.jsonl')
  const home = join(scratch, 'home')
  mkdirSync(home)
  const bin = gpuStub(scratch)
  const ctx = { sink, knobs, tokenLog: new TokenLog(tokenLogPath) }
  // The sink's own ceiling first: a figure near it is the sink's, not the client's.
  const ceiling = []
  await pushFrames(sink, CEILING_FRAMES, 'free-pusher.mjs')  // warms the sink's code
  for (let r = 0; r < ROUNDS; r++) ceiling.push(await pushFrames(sink, CEILING_FRAMES, 'free-pusher.mjs'))
  console.error(`the sink's own ceiling: ${cell(spread(ceiling), 0)} frames/s`)
  setKnobs(ctx, { tokens: 16, token_delay_ms: 0 })
  client = await startClient({
    home,
    env: {
      VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sink.url, PATH: `${bin}:${process.env.PATH}`,
      FAKE_LLAMA_CONTROL: knobs, FAKE_LLAMA_TOKEN_LOG: tokenLogPath,
    },
  })

  // Idle: the page served, nobody logged in, nothing loaded.
  await sleep(3000)
  const idleRss = vmRssMb(client.pid)
  const idleLibraries = mappedLibraries(client.pid)
  ctx.clientPid = client.pid
  console.error(`idle headless: ${idleRss.toFixed(1)} MB RSS, ${idleLibraries} shared libraries mapped`)

  await smsLogin(client)
  await installEngine(client)
  const { row: catalogRow } = await downloadModel(client, MODEL)
  await loadModel(client, catalogRow)
  await until(async () => {
    const status = await call(client, 'get_node_status')
    const loaded = sink.seen.some((f) => f.type === 'model_status' && f.model === MODEL && f.status === 'loaded')
    return { done: status.ws_status === 'connected' && loaded, value: status }
  }, { timeoutMs: 60000, what: 'the node joined' })
  const [proc] = processesUnder(home)
  const environ = readFileSync(`/proc/${proc.pid}/environ`, 'utf8').split('\0')
  ctx.engine = {
    port: Number(portArgument(proc)),
    key: environ.find((e) => e.startsWith('LLAMA_API_KEY='))?.slice('LLAMA_API_KEY='.length) ?? '',
    np: Number(proc.argv[proc.argv.indexOf('-np') + 1]),
  }
  console.error(`node joined; engine on port ${ctx.engine.port} with -np ${ctx.engine.np}, client pid ${client.pid}, ` +
    `engine pid ${proc.pid} (${((Date.now() - started) / 1000).toFixed(1)} s)`)

  startReaders(DIRECT_READERS)
  // Warm both paths once (connections, slots, page cache).
  await clientRun(ctx, { streams: 8, tokens: 16, kind: 'warm' })
  await directRun(ctx, { streams: 8, tokens: 16, kind: 'warm' })

  let widest
  let best = 0
  for (const spec of wanted('relay') ? RELAY : []) {
    setKnobs(ctx, { tokens: spec.tokens, token_delay_ms: 0 })
    const runs = await alternate(ctx, { ...spec, kind: 'relay' })
    row(`relay tokens/s, ${spec.streams} stream${spec.streams > 1 ? 's' : ''} × ${spec.tokens}`,
      runs.client.map((r) => r.rate), runs.direct.map((r) => r.rate))
    if (spec.streams === 32) {
      row('32 bursting streams: engine→reader p50 ms', runs.client.map((r) => quantile(sortNum(r.latencies), 0.5)),
        runs.direct.map((r) => quantile(sortNum(r.latencies), 0.5)), { digits: 2, higherIsBetter: false })
      row('32 bursting streams: engine→reader p99 ms', runs.client.map((r) => quantile(sortNum(r.latencies), 0.99)),
        runs.direct.map((r) => quantile(sortNum(r.latencies), 0.99)), { digits: 2, higherIsBetter: false })
      row('32 bursting streams: client-added p99 ms (reference: the goal)', added(runs, 0.99), 5,
        { digits: 2, limit: true })
      // Over all its rounds: /proc counts in ticks of 10 ms.
      const cpu = runs.client.reduce((sum, r) => sum + r.cpu, 0) / runs.client.reduce((sum, r) => sum + r.count, 0)
      row('32 bursting streams: client CPU µs per relayed token (reference: the goal)', cpu, 3, { digits: 2, limit: true })
    }
    widest = runs
    best = Math.max(best, ...runs.client.map((r) => r.rate))
  }
  // Above the client's figures, against the best of them.
  if (best > 0) {
    row("the sink's own ceiling, frames/s from a free pusher (reference: the client's best relay run)", ceiling, best)
    rows.unshift(rows.pop())
  }

  await restOfTable(ctx, widest, idleRss, idleLibraries)
  printTable()
  console.error(`done in ${((Date.now() - started) / 1000).toFixed(0)} s`)
} finally {
  for (const reader of readers) reader.disconnect()
  floorRelay?.disconnect()
  await client?.stop()
  await sink.close()
  await sim.close()
  rmSync(scratch, { recursive: true, force: true })
}

// The machine's own wake (bench/lib/wake-probe.mjs, a process of its own),
// kept while the paced and intake runs go: their p99 cannot be far below it.
function startWakeProbe() {
  const child = fork(join(here, 'lib', 'wake-probe.mjs'), [], { stdio: ['ignore', 'ignore', 'inherit', 'ipc'] })
  return {
    stop: () => new Promise((resolve, reject) => {
      child.once('message', resolve)
      child.once('error', reject)
      child.send('stop')
    }),
  }
}

// Frames pushed by the reference, paced streams, task intake and idle memory.
async function restOfTable(ctx, widest, idleRss, idleLibraries) {
  if (wanted('frames')) {
    const pushed = []
    for (let r = 0; r < ROUNDS; r++) pushed.push(await pushFrames(sink, PUSHED_FRAMES))
    row('token frames/s into the node socket (widest relay run)', widest.client.map((r) => r.rate), pushed)
  }
  const probe = wanted('paced') || wanted('intake') ? startWakeProbe() : null
  if (wanted('paced')) await pacedRows(ctx)
  if (wanted('intake')) await intakeRows(ctx)
  if (probe) {
    const late = sortNum(await probe.stop())
    machineWake = {
      sleeps: late.length, p50: quantile(late, 0.5), p99: quantile(late, 0.99), max: late.at(-1) ?? NaN,
      during: ['paced', 'intake'].filter(wanted).join(' and '),
    }
    console.error(`  the machine's wake: ${wakeText(machineWake)}`)
  }
  if (wanted('rss')) {
    row(`idle RSS headless MB (${idleLibraries} libraries mapped; reference: the goal)`, idleRss, 40, { digits: 1, higherIsBetter: false })
  }
}

async function pacedRows(ctx) {
  setKnobs(ctx, { tokens: PACED.tokens, token_delay_ms: PACED.delayMs })
  await startFloorRelay(ctx)
  const paced = await alternate(ctx, { streams: PACED.streams, tokens: PACED.tokens, kind: 'paced' }, ['client', 'direct', 'floor'])
  row(`${PACED.streams} paced streams (${PACED.delayMs} ms/token): engine→reader p50 ms`,
    paced.client.map((r) => quantile(sortNum(r.latencies), 0.5)), paced.direct.map((r) => quantile(sortNum(r.latencies), 0.5)),
    { digits: 2, higherIsBetter: false })
  row(`${PACED.streams} paced streams (${PACED.delayMs} ms/token): engine→reader p99 ms`,
    paced.client.map((r) => quantile(sortNum(r.latencies), 0.99)), paced.direct.map((r) => quantile(sortNum(r.latencies), 0.99)),
    { digits: 2, higherIsBetter: false })
  row(`${PACED.streams} paced streams: client-added p99 ms (reference: the goal)`, added(paced, 0.99), 1,
    { digits: 2, limit: true })
  row(`${PACED.streams} paced streams: added p99 ms (reference: a minimal Node relay's)`, added(paced, 0.99),
    added(paced, 0.99, 'floor'), { digits: 2, limit: true, words: ['lower', 'higher'] })
}

async function intakeRows(ctx) {
  setKnobs(ctx, { tokens: 1, token_delay_ms: 0 })
  await startFloorRelay(ctx)
  const intake = await alternate(ctx, { streams: INTAKE.tasks, tokens: 1, intervalMs: 1000 / INTAKE.rate, kind: 'intake' },
    ['client', 'direct', 'floor'])
  const p99 = (runs) => runs.map((r) => quantile(sortNum(r.intake), 0.99))
  row(`task intake at ${INTAKE.rate}/s: send→engine p50 ms`, intake.client.map((r) => quantile(sortNum(r.intake), 0.5)),
    intake.direct.map((r) => quantile(sortNum(r.intake), 0.5)), { digits: 2, higherIsBetter: false })
  row(`task intake at ${INTAKE.rate}/s: send→engine p99 ms`, p99(intake.client), p99(intake.direct),
    { digits: 2, higherIsBetter: false })
  row(`task intake at ${INTAKE.rate}/s: send→engine p99 ms (reference: the goal)`, p99(intake.client), 2,
    { digits: 2, limit: true })
  // The same hop through the minimal relay: what a relay's intake costs on this machine.
  row(`task intake at ${INTAKE.rate}/s: send→engine p99 ms (reference: a minimal Node relay's)`, p99(intake.client),
    p99(intake.floor), { digits: 2, limit: true, words: ['lower', 'higher'] })
}
