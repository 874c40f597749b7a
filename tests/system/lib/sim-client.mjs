// The start most system tests share: a simulator and the headless client
// pointed at its API and node socket, logged in where asked.
//
//   ({ sim, client } = await startSimAndClient({ settings, timeScale: 0.05, login: true }))
//   …
//   await client?.stop()
//   await sim?.close()
//
// With a simulator of the caller's (`sim`), only the client is started and
// the caller closes the simulator: ({ client } = await startSimAndClient({ sim })).
import { startSimulator } from '../../../tools/platform-sim/sim.mjs'
import { simControl, smsLogin } from '../../../tools/demo/road.mjs'
import { startClient } from './client.mjs'
import { simTokens, writeAuthFile } from './platform-login.mjs'

// sim: a running simulator to use instead of a new one; settings: the
// simulator's /settings before the client starts; timeScale:
// VELMORASTIC_TIME_SCALE; env, home, uiLineTimeoutMs: as startClient takes
// them (env wins over the simulator's addresses; without a home the client
// gets a fresh one, removed when it stops); launcher: as startClient takes
// it. login: true logs in by SMS
// through the client's own commands; 'auth-file' starts it logged in
// already, from an auth.json put into its home (the form an older install
// leaves). On a failure nothing is left running.
export async function startSimAndClient({ sim, settings, timeScale, env = {}, home, uiLineTimeoutMs, login = false, launcher } = {}) {
  if (![false, true, 'auth-file'].includes(login)) throw new Error(`startSimAndClient: no login ${JSON.stringify(login)}`)
  const ownSim = !sim
  sim ??= await startSimulator({ port: 0 })
  let client
  try {
    if (settings) await simControl(sim, '/settings', settings)
    const tokens = login === 'auth-file' ? await simTokens(sim) : null
    const scale = timeScale === undefined ? {} : { VELMORASTIC_TIME_SCALE: String(timeScale) }
    client = await startClient({
      home,
      prepare: tokens && ((dir) => writeAuthFile(dir, tokens)),
      uiLineTimeoutMs,
      launcher,
      env: { VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sim.ws, ...scale, ...env },
    })
    if (login === true) await smsLogin(client)
    return { sim, client }
  } catch (e) {
    await client?.stop()
    if (ownSim) await sim.close()
    throw e
  }
}
