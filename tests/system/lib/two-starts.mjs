// Run inside a mount namespace of its own with a fresh /tmp (see
// tests/system/intruder.test.mjs): starts the client headless in a new HOME
// without XDG_RUNTIME_DIR, then a second start in the same HOME, and prints
// one JSON line: whether the first came up, what the second did, and whether
// the first took the second's command line.
//   node two-starts.mjs
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { clientBinary, clientPaths, runClient } from './client.mjs'

const home = mkdtempSync('/tmp/velmorastic-two-')
const env = { ...process.env, HOME: home }
for (const key of Object.keys(env)) {
  if (key.startsWith('XDG_') || key === 'DISPLAY' || key === 'WAYLAND_DISPLAY') delete env[key]
}
const first = spawn(clientBinary, ['--headless'], { env, stdio: ['ignore', 'pipe', 'pipe'] })
let stdout = ''
let stderr = ''
first.stdout.on('data', (d) => (stdout += d))
first.stderr.on('data', (d) => (stderr += d))
const deadline = Date.now() + 30000
while (!/^UI: /m.test(stdout) && Date.now() < deadline && first.exitCode === null) {
  await new Promise((r) => setTimeout(r, 50))
}
const firstUp = /^UI: /m.test(stdout)
const second = await runClient(['--headless', 'velmorastic://cb?x=1'], env, { timeoutMs: 30000 }).catch((e) => ({ error: String(e) }))
await new Promise((r) => setTimeout(r, 500))
first.kill('SIGTERM')
if (first.exitCode === null) await new Promise((r) => first.once('exit', r))
const { log } = clientPaths(home)
const logText = existsSync(log) ? readFileSync(log, 'utf8') : ''
console.log(JSON.stringify({ firstUp, firstStderr: stderr, second, handedOver: /second start handed over/.test(logText) }))
