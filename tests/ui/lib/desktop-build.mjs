// Which client the desktop tests start, and what its build carries.
//
// A sanitized client cannot open the window: WebKitGTK's GL start (mesa's
// driconf) deadlocks inside ASan's regexec interceptor. The tests then use
// the plain build (VELMORASTIC_DESKTOP_BUILD_DIR, default <repo>/build).
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { clientBinary, repoRoot } from '../../system/lib/client.mjs'

export function linkedLibraries(binary) {
  try {
    return existsSync(binary) ? execFileSync('ldd', [binary], { encoding: 'utf8' }) : ''
  } catch {
    return ''
  }
}

export function missingTool(tools) {
  for (const tool of tools) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' })
    } catch {
      return tool
    }
  }
  return null
}

const sanitized = (binary) => /libasan/.test(linkedLibraries(binary))

export const desktopBinary = sanitized(clientBinary)
  ? join(process.env.VELMORASTIC_DESKTOP_BUILD_DIR ?? join(repoRoot, 'build'), 'velmorastic')
  : clientBinary

// The window and the tray live in the desktop module the program carries and
// loads when it opens its window; the program itself links neither.
const desktopModule = join(dirname(desktopBinary), 'desktop-module', 'velmorastic-desktop.so')

// Why the desktop tests can't run here (false when they can): a missing tool,
// no plain build, or a build without `library` (a pattern) in its desktop module.
export function desktopSkipReason(tools, library, what) {
  const tool = missingTool(tools)
  if (tool) return `${tool} is not installed (scripts/setup installs it)`
  if (!existsSync(desktopBinary) || sanitized(desktopBinary)) {
    return `needs a client built without sanitizers at ${desktopBinary} (WebKitGTK deadlocks under ASan)`
  }
  if (!library.test(linkedLibraries(desktopModule))) return `the client was built without ${what}`
  return false
}
