// The start most system tests share: a simulator and the headless client
// pointed at its API and node socket, logged in by SMS where asked.
//
//   ({ sim, client } = await startSimAndClient({ settings, timeScale: 0.05, login: true }))
//   …
//   await client?.stop()
//   await sim?.close()
import { startSimulator } from '../../../tools/platform-sim/sim.mjs'
import { simControl, smsLogin } from '../../../tools/demo/road.mjs'
import { startClient } from './client.mjs'

// settings: the simulator's /settings before the client starts; timeScale:
// VELMORASTIC_TIME_SCALE; env, home, uiLineTimeoutMs: as startClient takes
// them (env wins over the simulator's addresses). On a failure nothing is
// left running.
export async function startSimAndClient({ settings, timeScale, env = {}, home, uiLineTimeoutMs, login = false } = {}) {
  const sim = await startSimulator({ port: 0 })
  let client
  try {
    if (settings) await simControl(sim, '/settings', settings)
    const scale = timeScale === undefined ? {} : { VELMORASTIC_TIME_SCALE: String(timeScale) }
    client = await startClient({
      home,
      uiLineTimeoutMs,
      env: { VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sim.ws, ...scale, ...env },
    })
    if (login) await smsLogin(client)
    return { sim, client }
  } catch (e) {
    await client?.stop()
    await sim.close()
    throw e
  }
}
