// A client that starts logged in to the simulator: the tokens of an SMS login
// are put into auth.json (the plain form an older install leaves, which the
// client still reads) before the client starts.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { clientPaths, startClient } from './client.mjs'

export async function simTokens(sim, phone = '13800000001') {
  const res = await fetch(`${sim.api}/auth/supplier/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ code: '123456', phone }),
  })
  const reply = await res.json()
  if (reply.code !== 0) throw new Error(`simulator login failed: ${JSON.stringify(reply)}`)
  return reply.data
}

export function writeAuthFile(home, { accessToken, refreshToken }) {
  const { roaming } = clientPaths(home)
  mkdirSync(roaming, { recursive: true })
  const auth = { jwt: accessToken, node_token: null, refresh_token: refreshToken }
  writeFileSync(join(roaming, 'auth.json'), JSON.stringify(auth, null, 2), { mode: 0o600 })
}

// A fresh home with a logged-in auth.json; remove it with removeHome.
export async function loggedInHome(sim, phone) {
  const home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-'))
  writeAuthFile(home, await simTokens(sim, phone))
  return home
}

export function removeHome(home) {
  rmSync(home, { recursive: true, force: true })
}

// Starts the client against the simulator in `home`.
export function startSimClient(sim, home, env = {}) {
  return startClient({ home, env: { VELMORASTIC_API_BASE: sim.api, ...env } })
}

// POST /_sim/<path> with a JSON body; throws on a refusal.
export async function simControl(sim, path, body) {
  const res = await fetch(`${sim.control}${path}`, {
    method: body === undefined ? 'GET' : 'POST',
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const json = await res.json()
  if (res.status !== 200) throw new Error(`/_sim${path}: ${res.status} ${JSON.stringify(json)}`)
  return json
}
