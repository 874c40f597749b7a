// The processes a client left running, read from /proc.
import { readFileSync, readdirSync, readlinkSync } from 'node:fs'

// Processes whose program lies in the home (the installed engines), with
// their command lines. Ended processes not yet reaped have no program and
// are left out.
export function processesUnder(home) {
  const found = []
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const exe = readlinkSync(`/proc/${pid}/exe`)
      if (!exe.startsWith(`${home}/`)) continue
      const argv = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean)
      found.push({ pid: Number(pid), exe, argv })
    } catch {}
  }
  return found
}

// The value after `--port` on the command line, or null.
export function portArgument({ argv }) {
  const at = argv.indexOf('--port')
  return at >= 0 && at + 1 < argv.length ? Number(argv[at + 1]) : null
}

// Whether the process shares this one's network namespace. Test files run side
// by side, each in a namespace of its own, so the same engine port is in use
// in several of them at once: a process found by its port must also be ours.
const ownNetwork = (() => { try { return readlinkSync('/proc/self/ns/net') } catch { return null } })()
export function inOwnNetwork(pid) {
  try {
    return readlinkSync(`/proc/${pid}/ns/net`) === ownNetwork
  } catch {
    return false
  }
}

// True once the child process has ended, false when it has not within the timeout.
export function waitExit(proc, timeoutMs) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(true)
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), timeoutMs)
    proc.once('exit', () => {
      clearTimeout(timer)
      resolve(true)
    })
  })
}
