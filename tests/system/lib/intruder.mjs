// A second local account for the tests where another user of the machine is
// the intruder: made with useradd, removed with userdel; its processes run
// with setpriv under its uid and gid, without the caller's groups. Needs
// root (skip otherwise).
//
//   const intruder = createIntruder()
//   const squat = intruder.squat(port, { holdMs: 3000 })
//   await squat.listening; … await squat.done
//   intruder.remove()
import { execFileSync, spawn } from 'node:child_process'
import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

export const intruderSkip = process.getuid?.() === 0 ? false : 'needs root to make a second account'

const squatterScript = join(dirname(fileURLToPath(import.meta.url)), 'squatter.mjs')

export function createIntruder() {
  const name = `vmx${process.pid}${Math.floor(Math.random() * 1000)}`
  execFileSync('useradd', ['--system', '--no-create-home', '--shell', '/usr/sbin/nologin', name])
  const uid = Number(execFileSync('id', ['-u', name]).toString().trim())
  const gid = Number(execFileSync('id', ['-g', name]).toString().trim())
  // A folder the intruder may write to and the test may read.
  const dir = mkdtempSync(join(tmpdir(), 'velmorastic-intruder-'))
  chmodSync(dir, 0o777)
  const asIntruder = (command, args, options = {}) =>
    spawn('setpriv', [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', '--', command, ...args], options)
  return {
    name,
    uid,
    gid,
    dir,
    // Runs a command as the intruder to its end: {code, stdout, stderr}.
    run(command, args) {
      return new Promise((resolve, reject) => {
        const proc = asIntruder(command, args, { stdio: ['ignore', 'pipe', 'pipe'] })
        let stdout = ''
        let stderr = ''
        proc.stdout.on('data', (d) => (stdout += d))
        proc.stderr.on('data', (d) => (stderr += d))
        proc.on('error', reject)
        proc.on('exit', (code) => resolve({ code, stdout, stderr }))
      })
    },
    // The intruder binds 127.0.0.1:port as soon as it is free (a try every
    // 5 ms), plays the bridge to whoever connects and writes down every byte
    // it gets; it lets the port go holdMs after it took it.
    squat(port, { holdMs = 3000, tryForMs = 60000 } = {}) {
      const out = join(dir, `capture-${port}-${Date.now()}.json`)
      const proc = asIntruder(process.execPath, [squatterScript, String(port), out, String(holdMs), String(tryForMs)],
        { stdio: ['ignore', 'pipe', 'inherit'] })
      let stdout = ''
      const listening = new Promise((resolve, reject) => {
        proc.stdout.on('data', (d) => {
          stdout += d
          if (stdout.includes('listening\n')) resolve()
        })
        proc.on('exit', (code) => reject(new Error(`squatter ended (${code}) before it took the port`)))
      })
      listening.catch(() => {})
      const done = new Promise((resolve) => proc.on('exit', resolve)).then(() =>
        existsSync(out) ? JSON.parse(readFileSync(out, 'utf8')) : { connections: [] })
      return { proc, listening, done, stop: () => proc.kill('SIGTERM') }
    },
    remove() {
      rmSync(dir, { recursive: true, force: true })
      try {
        execFileSync('userdel', [name])
      } catch {}
    },
  }
}
