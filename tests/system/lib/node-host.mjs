// The node-host test program (tests/fixtures/node_host.cpp) as the system
// tests drive it: its stdout lines ("event …", "log …", "answer …") and its
// stdin commands.
import { spawn } from 'node:child_process'
import { join } from 'node:path'
import { buildDir } from './client.mjs'
import { loggedInHome, removeHome } from './platform-login.mjs'

export const nodeHost = join(buildDir, 'tests/fixtures/node-host')
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// One node-host process: its stdout lines ("event …", "log …"), its stdin commands.
export class NodeHost {
  constructor(home, sim, { args = [], env = {} } = {}) {
    this.lines = []
    this.proc = spawn(nodeHost, args, {
      env: {
        ...process.env,
        HOME: home,
        XDG_CONFIG_HOME: join(home, '.config'),
        XDG_DATA_HOME: join(home, '.local', 'share'),
        VELMORASTIC_API_BASE: sim.api,
        VELMORASTIC_WS_URL: sim.ws,
        ...env,
      },
      stdio: ['pipe', 'pipe', 'inherit'],
    })
    let rest = ''
    this.proc.stdout.on('data', (chunk) => {
      rest += chunk
      const parts = rest.split('\n')
      rest = parts.pop()
      this.lines.push(...parts)
    })
  }
  send(command) { this.proc.stdin.write(`${command}\n`) }
  logs(fragment) { return this.lines.filter((l) => l.startsWith('log ') && l.includes(fragment)) }
  events(name) {
    return this.lines.filter((l) => l.startsWith(`event ${name} `)).map((l) => JSON.parse(l.slice(`event ${name} `.length)))
  }
  statuses() { return this.events('ws-status-changed').map((e) => e.status) }
  async waitFor(check, what, ms = 10000) {
    const deadline = Date.now() + ms
    for (;;) {
      const value = await check()
      if (value) return value
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}\n${this.lines.slice(-30).join('\n')}`)
      await sleep(20)
    }
  }
  async stop() {
    if (this.proc.exitCode !== null) return
    const exited = new Promise((r) => this.proc.on('exit', r))
    this.send('quit')
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 3000)
    await exited
    clearTimeout(timer)
  }
}

// body(host, home) with a node-host on a fresh home logged in to `sim`; the
// host is stopped and the home removed afterwards. prepare(home) writes what
// the host should find there and may answer more { args, env } for it.
export async function withLoggedInHost(sim, { args = [], env = {}, prepare } = {}, body) {
  const home = await loggedInHome(sim)
  try {
    const more = (await prepare?.(home)) ?? {}
    const host = new NodeHost(home, sim, { args: [...args, ...(more.args ?? [])], env: { ...env, ...more.env } })
    try {
      return await body(host, home)
    } finally {
      await host.stop()
    }
  } finally {
    removeHome(home)
  }
}
