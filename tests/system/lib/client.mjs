// Starts the real client headless in a throw-away HOME and gives a bridge
// client to it. Later system tests build on this.
//
//   const c = await startClient({ env: { VELMORASTIC_API_BASE: sim.url } })
//   const { ok, value } = await c.invoke('get_app_version')
//   await c.waitForEvent('app-quit')
//   await c.stop()
import { spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { BridgeClient, parsePageUrl } from '../../../tools/bridge-client.mjs'

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..')
export const buildDir = process.env.VELMORASTIC_BUILD_DIR ?? join(repoRoot, 'build')
export const clientBinary = join(buildDir, 'velmorastic')
export const appId = 'com.velmorastic.supply-client'

// The environment of a client in `home`: nothing of the caller's XDG folders
// or display leaks in, and it has a runtime folder of its own (so parallel
// tests never meet through the single-instance socket).
export function clientEnv(home, extra = {}) {
  const env = { ...process.env }
  for (const key of Object.keys(env)) {
    if (key.startsWith('XDG_') || key === 'DISPLAY' || key === 'WAYLAND_DISPLAY') delete env[key]
  }
  const runtime = join(home, 'run')
  mkdirSync(runtime, { recursive: true, mode: 0o700 })
  return { ...env, HOME: home, XDG_RUNTIME_DIR: runtime, ...extra }
}

export function clientPaths(home) {
  const roaming = join(home, '.config', appId)
  const local = join(home, '.local', 'share', appId)
  return { home, roaming, local, config: join(roaming, 'config.json'), log: join(roaming, 'logs', 'Velmorastic.log') }
}

// Runs the binary to its end (e.g. a second start); {code, signal, stdout, stderr}.
export function runClient(args, env, { timeoutMs = 20000, binary = clientBinary } = {}) {
  return new Promise((resolvePromise, reject) => {
    const proc = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let stdout = ''
    let stderr = ''
    proc.stdout.on('data', (d) => (stdout += d))
    proc.stderr.on('data', (d) => (stderr += d))
    const timer = setTimeout(() => {
      proc.kill('SIGKILL')
      reject(new Error(`${args.join(' ')} did not end within ${timeoutMs} ms`))
    }, timeoutMs)
    proc.on('error', reject)
    proc.on('exit', (code, signal) => {
      clearTimeout(timer)
      resolvePromise({ code, signal, stdout, stderr })
    })
  })
}

function waitForExit(proc, timeoutMs) {
  if (proc.exitCode !== null || proc.signalCode !== null) {
    return Promise.resolve({ code: proc.exitCode, signal: proc.signalCode })
  }
  return new Promise((resolvePromise) => {
    const timer = setTimeout(() => resolvePromise(null), timeoutMs)
    proc.once('exit', (code, signal) => {
      clearTimeout(timer)
      resolvePromise({ code, signal })
    })
  })
}

// Starts `velmorastic --headless` and waits for its UI line.
//   env: extra environment; args: extra arguments; home: reuse a folder
//   (kept afterwards); prepare(home): writes what the start should find
//   (e.g. a login) into the home, fresh or reused, before the process
//   starts; uiLineTimeoutMs: how long to wait for the UI line;
//   binary: another copy of the client (e.g. one an update may replace);
//   detached: a process group of its own, so a terminal's Ctrl-C reaches
//   only the caller, who then stops the client in order; the client still
//   gets SIGTERM when the caller dies (parent-death signal); cwd: the
//   working folder it starts in (the caller's by default);
//   launcher: a command the client is started through, which execs it
//   (e.g. ['prlimit', '--nofile=1024:4096', '--']).
export async function startClient({ env = {}, args = [], home, prepare, uiLineTimeoutMs = 20000, binary = clientBinary, detached = false, cwd, launcher = [] } = {}) {
  const ownHome = !home
  home ??= mkdtempSync(join(tmpdir(), 'velmorastic-sys-'))
  await prepare?.(home)
  const fullEnv = clientEnv(home, env)
  const started = Date.now()
  const argv = ['--headless', ...args]
  const proc = detached
    ? spawn('setpriv', ['--pdeathsig', 'TERM', '--', binary, ...argv], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'], detached, cwd })
    : launcher.length > 0
      ? spawn(launcher[0], [...launcher.slice(1), binary, ...argv], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'], cwd })
      : spawn(binary, argv, { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'], cwd })
  let stdout = ''
  let stderr = ''
  proc.stderr.on('data', (d) => (stderr += d))

  const url = await new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => reject(new Error(`no UI line within ${uiLineTimeoutMs} ms; stderr: ${stderr}`)),
      uiLineTimeoutMs)
    proc.stdout.on('data', (d) => {
      stdout += d
      const m = /^UI: (\S+)$/m.exec(stdout)
      if (m) {
        clearTimeout(timer)
        resolvePromise(m[1])
      }
    })
    proc.once('exit', (code, signal) => {
      clearTimeout(timer)
      reject(new Error(`client exited (${code ?? signal}) before its UI line; stderr: ${stderr}`))
    })
  })
  const uiLineMs = Date.now() - started
  const bridge = await BridgeClient.connect(url)

  let stopped = null
  const client = {
    proc,
    pid: proc.pid,
    url,
    uiLineMs,
    ...parsePageUrl(url),
    env: fullEnv,
    paths: clientPaths(home),
    bridge,
    stdout: () => stdout,
    stderr: () => stderr,
    invoke: (name, args) => bridge.invoke(name, args),
    listen: (name, cb) => bridge.listen(name, cb),
    waitForEvent: (name, options) => bridge.waitForEvent(name, options),
    // A second start with the same environment.
    runSecond: (secondArgs, options) => runClient(secondArgs, fullEnv, options),
    // SIGTERM, then SIGKILL after the timeout; {code, signal, killed}.
    async stop({ timeoutMs = 10000 } = {}) {
      if (stopped) return stopped
      bridge.close()
      proc.kill('SIGTERM')
      let result = await waitForExit(proc, timeoutMs)
      let killed = false
      if (!result) {
        killed = true
        proc.kill('SIGKILL')
        result = await waitForExit(proc, 5000)
      }
      if (ownHome) rmSync(home, { recursive: true, force: true })
      stopped = { ...result, killed }
      return stopped
    },
  }
  return client
}
