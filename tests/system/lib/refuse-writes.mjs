// Makes a folder refuse new entries, for root too: immutable where the file
// system has the flag, else without write permission.
//
//   const undo = refuseWrites(dir)   // null when neither holds here
//   undo()
import { spawnSync } from 'node:child_process'
import { chmodSync } from 'node:fs'

export function refuseWrites(dir) {
  if (spawnSync('chattr', ['+i', dir], { stdio: 'ignore' }).status === 0) {
    return () => spawnSync('chattr', ['-i', dir], { stdio: 'ignore' })
  }
  if (process.getuid() === 0) return null
  chmodSync(dir, 0o555)
  return () => chmodSync(dir, 0o755)
}
