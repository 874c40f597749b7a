// Processes seen through /proc, for tests that check what the client left
// running.
import { readdirSync, readlinkSync } from 'node:fs'

// Processes whose program lies in the home (the installed engines).
export function processesUnder(home) {
  const found = []
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const exe = readlinkSync(`/proc/${pid}/exe`)
      if (exe.startsWith(`${home}/`)) found.push({ pid: Number(pid), exe })
    } catch {}
  }
  return found
}
