// The token refresh when the platform has trouble: a server error or a lost
// connection fails the call and keeps the login; only a rejection of the
// refresh token ends it.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { simControl } from '../../tools/demo/road.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'

const REFRESH = '/auth/refresh'

describe('token refresh', () => {
  let sim
  before(async () => { sim = await startSimulator({ port: 0, prebuildPackages: false }) })
  after(async () => { await sim?.close() })

  async function withClient(body) {
    const { client: c } = await startSimAndClient({ sim, login: 'auth-file' })
    try {
      await body(c, () => readFileSync(join(c.paths.roaming, 'auth.json')))
    } finally {
      await c.stop()
    }
  }
  const refreshes = () => sim.record().filter((e) => e.kind === 'http' && e.path === `/vmx${REFRESH}`)

  const troubles = [
    { what: 'HTTP 500 with an envelope', reply: { status: 500 } },
    { what: 'HTTP 503 with a code of its own', reply: { status: 503, code: 50300, message: '服务维护中' } },
    { what: 'HTTP 502 from a proxy', reply: { status: 502, body: '<html>bad gateway</html>', contentType: 'text/html' } },
    { what: 'a dropped connection', reply: { drop: true } },
  ]
  for (const { what, reply } of troubles) {
    test(`${what} on the refresh fails the call and keeps the login`, async () => {
      await withClient(async (c, authFile) => {
        const sealed = authFile()
        await simControl(sim, '/script', { endpoint: REFRESH, replies: [reply] })
        await simControl(sim, '/tokens', { expire: 'access' })
        const before = refreshes().length

        const answer = await c.invoke('get_version_policy')
        assert.equal(answer.ok, false, JSON.stringify(answer.value))
        assert.equal(refreshes().length, before + 1)
        assert.equal((await c.invoke('is_logged_in')).value, true)
        assert.deepEqual(authFile(), sealed, 'auth.json keeps the login')
        assert.equal(c.bridge.events.some((e) => e.name === 'auth-expired'), false)

        // The platform is back: the next call refreshes and goes through.
        const again = await c.invoke('get_version_policy')
        assert.equal(again.ok, true, JSON.stringify(again.value))
      })
    })
  }

  test('a refused refresh token ends the login', async () => {
    await withClient(async (c) => {
      await simControl(sim, '/tokens', { expire: 'all' })
      const answer = await c.invoke('get_version_policy')
      assert.equal(answer.ok, false)
      assert.equal((await c.invoke('is_logged_in')).value, false)
      await c.waitForEvent('auth-expired', { timeoutMs: 5000 })
    })
  })
})
