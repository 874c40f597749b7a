#!/usr/bin/env node
// The demo: the platform simulator and the client headless against it, in a
// fresh demo home under the build folder; prints the page address and the
// phone and code to log in with. The simulator gives a node that serves a
// model a few tasks a minute, as the platform would, so the earnings move
// once a model is loaded in the page. With --auto the demo walks the main
// road itself (login, engine, model, load, join) and serves a steady stream
// of chat tasks instead (every fourth one cancelled by the platform) with one
// line per result, and on Ctrl-C stops the node with stop_node and prints a
// summary.
//
//   node tools/demo/drive.mjs [--auto] [--home DIR]
//
// Ctrl-C (or SIGTERM) ends the client, its engines and the simulator; a
// second Ctrl-C kills them at once.
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { parseArgs } from 'node:util'
import { startSimulator } from '../platform-sim/sim.mjs'
import { buildDir, clientBinary, startClient } from '../../tests/system/lib/client.mjs'
import { CHAT_MODEL, DEMO_PHONE, ResultFeed, SMS_CODE, Tally, resultLine, sendTasks, stopNode, walkRoad } from './road.mjs'

const TASK_INTERVAL_MS = 1000
const CANCEL_EVERY = 4
const CANCEL_AFTER_MS = 100
const FEED_POLL_MS = 250
const usage = 'usage: node tools/demo/drive.mjs [--auto] [--home DIR]'

function parseOptions() {
  try {
    const { values } = parseArgs({
      options: { auto: { type: 'boolean', default: false }, home: { type: 'string' }, help: { type: 'boolean', default: false } },
    })
    if (values.help) {
      console.log(usage)
      process.exit(0)
    }
    return values
  } catch (e) {
    console.error(`${e.message}\n${usage}`)
    process.exit(2)
  }
}

const say = (text) => console.log(`demo: ${text}`)

function isAlive(pid) {
  try {
    process.kill(pid, 0)
    return true
  } catch {
    return false
  }
}

// Every run starts as a new user in an empty home, unless another demo
// still runs there.
function freshHome(home) {
  const lock = join(home, 'demo.pid')
  const other = existsSync(lock) ? Number(readFileSync(lock, 'utf8')) : 0
  if (other && other !== process.pid && isAlive(other)) {
    console.error(`demo: another demo (pid ${other}) runs in ${home}; end it first`)
    process.exit(1)
  }
  rmSync(home, { recursive: true, force: true })
  mkdirSync(home, { recursive: true })
  writeFileSync(lock, String(process.pid))
}

const options = parseOptions()
const home = options.home ?? join(buildDir, 'demo-home')
if (!existsSync(clientBinary)) {
  console.error(`demo: no client at ${clientBinary}; build it first (scripts/build)`)
  process.exit(1)
}
freshHome(home)

let sim = null
let client = null
let stopNodeAtEnd = false
let stopping = null
let taskTimer = null
let feedTimer = null
const tally = new Tally()
let feed = null

function printResults() {
  if (!feed) return
  for (const r of feed.take()) {
    tally.add(r)
    console.log(resultLine(r))
  }
}

const clientAlive = () => client !== null && client.proc.exitCode === null && client.proc.signalCode === null

function forceKill() {
  if (clientAlive()) {
    try {
      process.kill(-client.pid, 'SIGKILL')
    } catch {}
  }
}

async function shutdown(code) {
  if (stopping) {
    say('stopping at once')
    forceKill()
    process.exit(code || 130)
  }
  stopping = true
  clearInterval(taskTimer)
  clearInterval(feedTimer)
  if (stopNodeAtEnd && clientAlive()) {
    say('stopping the node (stop_node; Ctrl-C again kills at once) …')
    try {
      await stopNode(client, 180000)
      say('node stopped: deregistered, engines ended')
    } catch (e) {
      say(`stop_node failed: ${e.message}`)
      code ||= 1
    }
  }
  if (feed) {
    printResults()
    say(`summary: ${tally.summary()}`)
  }
  await client?.stop().catch(() => forceKill())
  await sim?.close().catch(() => {})
  rmSync(join(home, 'demo.pid'), { force: true })
  process.exit(code)
}

process.on('SIGINT', () => shutdown(0))
process.on('SIGTERM', () => shutdown(0))
process.on('uncaughtException', (e) => {
  console.error(`demo: ${e.stack ?? e}`)
  shutdown(1)
})
process.on('unhandledRejection', (e) => {
  console.error(`demo: ${e?.stack ?? e}`)
  shutdown(1)
})

// One task every second; the platform cancels every fourth one shortly
// after sending it.
function serveTasks() {
  let sent = 0
  let waitingForNode = false
  taskTimer = setInterval(async () => {
    const cancel = (sent + 1) % CANCEL_EVERY === 0
    try {
      await sendTasks(sim, { count: 1, model: CHAT_MODEL, cancelRatio: cancel ? 1 : 0, cancelAfterMs: CANCEL_AFTER_MS })
      sent += 1
      waitingForNode = false
    } catch (e) {
      if (!waitingForNode && !stopping) say(`no task sent (${e.message}); trying again`)
      waitingForNode = true
    }
  }, TASK_INTERVAL_MS)
}

function watchResults(startedAt) {
  feed = new ResultFeed(sim)
  let first = true
  feedTimer = setInterval(() => {
    const before = tally.tasks
    printResults()
    if (first && tally.tasks > before) {
      first = false
      say(`first task result ${((Date.now() - startedAt) / 1000).toFixed(1)} s after the demo started`)
    }
  }, FEED_POLL_MS)
}

const startedAt = Date.now()
// Without --auto the platform gives the work by itself; with it the demo sends its own stream.
sim = await startSimulator({ port: 0, demoWork: !options.auto })
say(`platform simulator at ${sim.origin} (control API ${sim.control})`)
client = await startClient({ home, detached: true, env: { VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sim.ws } })
client.proc.once('exit', (code, signal) => {
  if (stopping) return
  say(`the client ended unexpectedly (${code ?? signal}); its log: ${client.paths.log}`)
  shutdown(1)
})
// Whatever the user loaded in the page is taken down in order at the end.
stopNodeAtEnd = true
say(`client running headless, home ${home}`)
console.log(`UI: ${client.url}`)
say('open the UI address in a browser; Ctrl-C ends the demo')
if (!options.auto) {
  say(`log in with the phone ${DEMO_PHONE} and the SMS code ${SMS_CODE} (the simulator takes that code for any phone)`)
  say("then install the llama engine (设置), download and load a model (模型); once the platform's check passes it sends the node a task every 12 s or so")
}

if (options.auto) {
  try {
    const road = await walkRoad(client, sim, { log: (line) => say(line) })
    say(`node ${road.status.node_id} serves ${CHAT_MODEL}; tasks follow (one line per result)`)
    watchResults(startedAt)
    serveTasks()
  } catch (e) {
    say(e.message)
    say(`the client's log: ${client.paths.log}`)
    // A load may have gone half way: stop_node takes down what came up.
    await shutdown(1)
  }
}
