// A home that starts logged in to the simulator: the tokens of an SMS login
// are put into auth.json (the plain form an older install leaves, which the
// client still reads) before the client or node-host starts. A client takes
// it through startSimAndClient({ login: 'auth-file' }).
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { clientPaths } from './client.mjs'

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
