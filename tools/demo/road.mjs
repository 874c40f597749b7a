// The main road of a new node, as a user walks it through the page: SMS
// login, the llama engine, the simulator's chat model, the load that joins
// the platform, tasks served, and the stop. The demo driver and the system
// test walk the same steps; every step that fails says which step it was.
//
//   const road = await walkRoad(client, sim, { log })
//   const feed = new ResultFeed(sim)
//   await sendTasks(sim, { count: 10, cancelRatio: 0.2 })
//   for (const r of feed.take()) …
//   await stopNode(client)

export const SMS_CODE = '123456'
export const DEMO_PHONE = '13800138000'
export const CHAT_MODEL = 'sim-chat-q4'
export const LLAMA_ENGINE = 'llama_cpp'

export class RoadError extends Error {
  constructor(step, message) {
    super(`step "${step}" failed: ${message}`)
    this.step = step
  }
}

function withTimeout(promise, ms, what) {
  let timer
  const timeout = new Promise((_resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${Math.round(ms / 1000)} s`)), ms)
  })
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer))
}

// Runs one step with a time limit; a failure names the step.
export async function step(name, fn, { log = () => {}, timeoutMs = 120000 } = {}) {
  const started = Date.now()
  try {
    const value = await withTimeout(Promise.resolve().then(fn), timeoutMs, name)
    log(`✓ ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`)
    return value
  } catch (e) {
    throw e instanceof RoadError ? e : new RoadError(name, e?.message ?? String(e))
  }
}

function errorText(value) {
  if (typeof value === 'string') return value
  return value?.message ?? JSON.stringify(value)
}

// One bridge command; a failure answer throws with the client's own text.
export async function call(client, name, args = {}) {
  const answer = await client.invoke(name, args)
  if (!answer.ok) throw new Error(`${name}: ${errorText(answer.value)}`)
  return answer.value
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms))

// Polls `probe` until it answers something truthy; the last value seen goes
// into the error so a stuck step shows where it stood.
export async function until(probe, { timeoutMs, intervalMs = 200, what }) {
  const deadline = Date.now() + timeoutMs
  let last
  for (;;) {
    last = await probe()
    if (last?.done) return last.value
    if (Date.now() >= deadline) throw new Error(`${what} not reached within ${Math.round(timeoutMs / 1000)} s; last seen ${JSON.stringify(last?.value)}`)
    await sleep(intervalMs)
  }
}

export async function simControl(sim, path, body) {
  const res = await fetch(`${sim.control}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const json = await res.json()
  if (!res.ok) throw new Error(`simulator ${path}: ${res.status} ${JSON.stringify(json)}`)
  return json
}

export async function smsLogin(client, phone = DEMO_PHONE) {
  await call(client, 'send_sms', { phone })
  await call(client, 'login', { phone, code: SMS_CODE })
  if ((await call(client, 'is_logged_in')) !== true) throw new Error('is_logged_in is still false after the login')
}

// Installs the engine package; answers the path of its program.
export function installEngine(client, engineType = LLAMA_ENGINE) {
  return call(client, 'download_engine', { engineType })
}

// Downloads the model's files as the catalog names them; answers the path
// of the main file and the catalog row.
export async function downloadModel(client, modelName = CHAT_MODEL) {
  const catalog = await call(client, 'list_model_catalog')
  const row = catalog.find((m) => m.name === modelName)
  if (!row) throw new Error(`${modelName} is not in the catalog (${catalog.map((m) => m.name).join(', ')})`)
  const files = row.files.map(({ role, filename, downloadUrl }) => ({ role, filename, downloadUrl }))
  const path = await call(client, 'download_model', { modelName, files, engineType: row.engineType })
  return { path, row }
}

export function loadModel(client, row) {
  const modelFiles = row.files.map(({ filename, role }) => ({ filename, role }))
  return call(client, 'load_model', { modelName: row.name, modelFiles, engineType: row.engineType })
}

// The platform saw the model "loaded" from this node.
function reportedLoaded(sim, model) {
  return sim.record().some((e) => e.kind === 'ws-in' && e.frame?.type === 'model_status' &&
    e.frame.model === model && e.frame.status === 'loaded')
}

// Waits until the node is registered, connected, serving the model, and the
// platform has its "loaded" report; answers the node status.
export function waitJoined(client, sim, model, timeoutMs = 60000) {
  return until(async () => {
    const status = await call(client, 'get_node_status')
    const serving = status.loaded_engines.some((row) => row.model === model)
    const done = status.ws_status === 'connected' && Number.isInteger(status.node_id) && serving && reportedLoaded(sim, model)
    return { done, value: status }
  }, { timeoutMs, what: `node joined with ${model}` })
}

// The steps before the load: login, engine, model; answers
// {enginePath, modelPath, row}.
export async function prepareNode(client, { phone = DEMO_PHONE, model = CHAT_MODEL, log } = {}) {
  await step('SMS login', () => smsLogin(client, phone), { log, timeoutMs: 30000 })
  const enginePath = await step(`download_engine ${LLAMA_ENGINE}`, () => installEngine(client), { log })
  const { path: modelPath, row } = await step(`download_model ${model}`, () => downloadModel(client, model), { log })
  return { enginePath, modelPath, row }
}

// The load and the join; answers the node status once it serves.
export async function joinNode(client, sim, row, { log } = {}) {
  await step(`load_model ${row.name}`, () => loadModel(client, row), { log })
  return step('join the platform', () => waitJoined(client, sim, row.name), { log })
}

// Every step up to a node that serves the model; answers what the steps
// made: {enginePath, modelPath, row, status}.
export async function walkRoad(client, sim, options = {}) {
  const prepared = await prepareNode(client, options)
  const status = await joinNode(client, sim, prepared.row, options)
  return { ...prepared, status }
}

// Has the simulator send chat tasks to the connected node; answers
// {inferenceIds, cancelled}.
export function sendTasks(sim, { count = 1, model = CHAT_MODEL, cancelRatio = 0, cancelAfterMs = 0, intervalMs = 0 } = {}) {
  return simControl(sim, '/tasks', { count, model, mode: 'chat', cancelRatio, cancelAfterMs, intervalMs })
}

// The task results the node sent, read from the simulator's record as they
// arrive: each take() answers the ones not seen before, with the serial of
// the task (the order the simulator sent them in) and whether the platform
// cancelled it.
export class ResultFeed {
  constructor(sim) {
    this.sim = sim
    this.cursor = 0
    this.serials = new Map()
    this.cancelled = new Set()
  }

  take() {
    const entries = this.sim.record()
    const results = []
    for (; this.cursor < entries.length; this.cursor++) {
      const { kind, frame } = entries[this.cursor]
      if (kind === 'http' || !frame) continue
      if (kind === 'ws-out' && frame.type === 'task') this.serials.set(frame.inferenceId, this.serials.size + 1)
      if (kind === 'ws-out' && frame.type === 'task_cancel') this.cancelled.add(frame.inferenceId)
      if (kind === 'ws-in' && frame.type === 'task_result') {
        results.push({ ...frame, serial: this.serials.get(frame.inferenceId), cancelled: this.cancelled.has(frame.inferenceId) })
      }
    }
    return results
  }
}

// Tasks and tokens over the results seen. Each task counts once: it
// succeeded (also when the platform's cancel came too late to stop it), was
// cancelled by the platform, or failed on its own.
export class Tally {
  constructor() {
    this.tasks = 0
    this.succeeded = 0
    this.tokens = 0
    this.failures = 0
    this.cancelled = 0
  }

  add(result) {
    this.tasks += 1
    if (result.success) {
      this.succeeded += 1
      this.tokens += result.completionTokens ?? 0
    } else if (result.cancelled) {
      this.cancelled += 1
    } else {
      this.failures += 1
    }
  }

  summary() {
    return `${this.tasks} tasks: ${this.succeeded} succeeded, ${this.cancelled} cancelled by the platform, ` +
      `${this.failures} failed; ${this.tokens} tokens`
  }
}

// A model's byte tokens that form no character come through as U+FFFD.
const BYTE_TOKEN = /\uFFFD+/g
const SHOWN_CHARACTERS = 40

// "#12 ok 16 tokens 412 ms: 我是…", "#13 cancelled by the platform: task
// cancelled" or "#14 failed: …"; a byte token reads "[byte]".
export function resultLine(r) {
  const serial = `#${r.serial ?? '?'}`
  if (!r.success) return `${serial} ${r.cancelled ? 'cancelled by the platform' : 'failed'}: ${r.errorMessage ?? ''}`
  const head = `${serial} ok${r.cancelled ? ' (the cancel came too late)' : ''}`
  const characters = Array.from(String(r.content ?? '').replace(/\s+/g, ' '))
  const cut = characters.length > SHOWN_CHARACTERS ? `${characters.slice(0, SHOWN_CHARACTERS).join('')}…` : characters.join('')
  const shown = cut.replace(BYTE_TOKEN, '[byte]')
  return `${head} ${r.completionTokens ?? 0} tokens ${r.totalMs ?? '?'} ms: ${shown}`
}

// Waits until every one of the ids has a task_result in the record.
export function waitAnswered(sim, ids, timeoutMs = 60000) {
  const wanted = new Set(ids)
  return until(() => {
    const answered = new Set(sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result')
      .map((e) => e.frame.inferenceId))
    const missing = [...wanted].filter((id) => !answered.has(id))
    return { done: missing.length === 0, value: { missing: missing.length } }
  }, { timeoutMs, what: `results of ${wanted.size} tasks` })
}

// stop_node, then waits until the node is offline with no engine left.
export async function stopNode(client, timeoutMs = 180000) {
  await withTimeout(call(client, 'stop_node'), timeoutMs, 'stop_node')
  const status = await call(client, 'get_node_status')
  if (status.ws_status !== 'disconnected' || status.node_id !== null || status.loaded_engines.length) {
    throw new Error(`the node is still up after stop_node: ${JSON.stringify(status)}`)
  }
  return status
}

// The platform's view of the road: the simulator's invariants (one result
// per task, contiguous token indexes, the client faults it noted) and the
// node's deregister as the last thing it said. Answers a list of problems.
export async function roadProblems(sim) {
  const { problems } = await simControl(sim, '/check?strict=1')
  const said = sim.record().filter((e) => e.kind === 'ws-in' && e.frame)
  const last = said.at(-1)?.frame?.type
  if (last !== 'deregister') problems.push(`the node's last message is ${JSON.stringify(last)}, not deregister`)
  return problems
}
