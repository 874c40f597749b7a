// Logging in as the page does it, against the platform simulator: SMS code,
// WeChat QR code, the version policy once logged in, a logout that the disk
// does not take, and the log folder.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startClient } from './lib/client.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { refuseWrites } from './lib/refuse-writes.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { simControl } from '../../tools/demo/road.mjs'

const PHONE = '13800138000'

const httpRecord = async (sim, path) => simControl(sim, `/record?kind=http&path=${encodeURIComponent(`/vmx${path}`)}`)

// An answer without its raw frame.
async function call(c, name, args) {
  const { ok, value } = await c.invoke(name, args)
  return { ok, value }
}

// A client kept across restarts: its home folder outlives each process.
async function clientIn(home, sim, env = {}) {
  return startClient({ home, env: { VELMORASTIC_API_BASE: sim.api, ...env } })
}

describe('login', () => {
  let sim
  let home
  let c
  before(async () => {
    sim = await startSimulator({ port: 0 })
    home = mkdtempSync(join(tmpdir(), 'velmorastic-login-'))
    c = await clientIn(home, sim)
  })
  after(async () => {
    await c?.stop()
    await sim?.close()
    rmSync(home, { recursive: true, force: true })
  })

  test('SMS code: complete credentials, masked phone, kept across a restart', async () => {
    await simControl(sim, '/reset', {})
    assert.deepEqual(await call(c, 'send_sms', { phone: PHONE }), { ok: true, value: null })
    assert.deepEqual(await call(c, 'login', { phone: PHONE, code: '123456' }), { ok: true, value: null })

    const [sent] = await httpRecord(sim, '/auth/supplier/sms/send')
    assert.deepEqual(sent.body, { phone: PHONE })
    const [login] = await httpRecord(sim, '/auth/supplier/login')
    assert.deepEqual(Object.keys(login.body), ['code', 'phone'])
    assert.deepEqual(login.body, { code: '123456', phone: PHONE })
    assert.equal(login.headers.authorization, undefined)
    const [nodeToken] = await httpRecord(sim, '/auth/supplier/node-token')
    assert.equal(nodeToken.headers.authorization, `Bearer ${login.reply.data.accessToken}`)
    assert.deepEqual(await simControl(sim, '/violations'), [])

    const auth = join(c.paths.roaming, 'auth.json')
    assert.equal(statSync(auth).mode & 0o777, 0o600)
    const stored = readFileSync(auth, 'utf8')
    for (const token of [login.reply.data.accessToken, login.reply.data.refreshToken, nodeToken.reply.data.nodeToken]) {
      assert.ok(!stored.includes(token), 'auth.json is sealed')
    }
    const log = readFileSync(c.paths.log, 'utf8')
    assert.match(log, /验证码登录成功: phone=138\*\*\*\*$/m)
    assert.ok(!log.includes(PHONE), 'the phone is logged masked only')
    assert.ok(!log.includes(login.reply.data.accessToken), 'no token in the log')

    await c.stop()
    c = await clientIn(home, sim)
    assert.deepEqual(await call(c, 'is_logged_in'), { ok: true, value: true })
  })

  test('a failed node-token fetch keeps the earlier login; a wrong code answers the platform', async () => {
    await simControl(sim, '/reset', {})
    assert.equal((await call(c, 'login', { phone: PHONE, code: '123456' })).ok, true)
    const auth = join(c.paths.roaming, 'auth.json')
    const earlier = readFileSync(auth)

    await simControl(sim, '/script', { endpoint: '/auth/supplier/node-token', replies: [{ code: 500 }] })
    assert.deepEqual(await call(c, 'login', { phone: '13900139000', code: '123456' }),
      { ok: false, value: { message: '获取节点 Token 失败' } })
    assert.deepEqual(readFileSync(auth), earlier)

    assert.deepEqual(await call(c, 'login', { phone: PHONE, code: '000000' }),
      { ok: false, value: { message: '验证码错误' } })
    assert.deepEqual(readFileSync(auth), earlier)
    assert.deepEqual(await call(c, 'is_logged_in'), { ok: true, value: true })
    assert.match(readFileSync(c.paths.log, 'utf8'), /验证码登录失败: code=40001 msg=验证码错误/)
  })

  test('a login whose credentials cannot be saved says so; the login in memory goes on', async (t) => {
    await simControl(sim, '/reset', {})
    const auth = join(c.paths.roaming, 'auth.json')
    const earlier = existsSync(auth) ? readFileSync(auth) : null
    const undo = refuseWrites(c.paths.roaming)
    if (!undo) return t.skip('no way to make a folder refuse root here')
    try {
      const answer = await call(c, 'login', { phone: PHONE, code: '123456' })
      assert.equal(answer.ok, false)
      assert.match(answer.value.message, /^登录信息保存失败，重启后需要重新登录: (Operation not permitted|Permission denied)$/)
      assert.deepEqual(await call(c, 'is_logged_in'), { ok: true, value: true })
    } finally {
      undo()
    }
    assert.deepEqual(existsSync(auth) ? readFileSync(auth) : null, earlier)
    assert.match(readFileSync(c.paths.log, 'utf8'),
      /\[app_lib::auth\]\[warning\] auth\.json not saved: (Operation not permitted|Permission denied)$/m)
  })

  test('WeChat QR code: URL, polls with the state intact, then the login', async () => {
    await simControl(sim, '/reset', {})
    assert.equal((await call(c, 'logout')).ok, true)
    const authorized = await call(c, 'wechat_authorize', { role: 'supplier' })
    assert.equal(authorized.ok, true)
    assert.ok(authorized.value.startsWith(`${sim.origin}/wechat/qr?state=`), authorized.value)
    const [asked] = await httpRecord(sim, '/auth/wechat/authorize')
    assert.deepEqual(asked.query, { role: 'supplier' })

    const odd = await c.invoke('wechat_login_status', { state: 'a b&c=d' })
    assert.equal(odd.ok, true)
    assert.ok(odd.raw.includes('"value":{"status":"failed","token":null,"refreshToken":null,"errorKey":"state_invalid"}'),
      odd.raw)
    const [polled] = await httpRecord(sim, '/auth/wechat/login-status')
    assert.deepEqual(polled.query, { state: 'a b&c=d' })

    const state = new URL(authorized.value).searchParams.get('state')
    await simControl(sim, '/wechat', { pollsUntilSuccess: 1 })
    assert.deepEqual(await call(c, 'wechat_login_status', { state }),
      { ok: true, value: { status: 'pending', token: null, refreshToken: null, errorKey: null } })
    const success = await call(c, 'wechat_login_status', { state })
    assert.equal(success.value.status, 'success')
    assert.deepEqual(await call(c, 'is_logged_in'), { ok: true, value: false }, 'a poll stores nothing')

    assert.deepEqual(await call(c, 'login_with_wechat',
      { token: success.value.token, refreshToken: success.value.refreshToken }), { ok: true, value: null })
    const [nodeToken] = await httpRecord(sim, '/auth/supplier/node-token')
    assert.equal(nodeToken.headers.authorization, `Bearer ${success.value.token}`)
    assert.deepEqual(await call(c, 'is_logged_in'), { ok: true, value: true })
    assert.match(readFileSync(c.paths.log, 'utf8'), /微信扫码登录成功/)
  })

  test('version policy for this system; a minimum above this client forces the update', async () => {
    await simControl(sim, '/reset', {})
    assert.equal((await call(c, 'login', { phone: PHONE, code: '123456' })).ok, true)
    await simControl(sim, '/settings', { versionPolicy: { minVersion: '0.4.10' } })
    const answer = await c.invoke('get_version_policy')
    assert.equal(answer.ok, true)
    assert.match(answer.raw, /"value":\{"minVersion":"0\.4\.10","latestVersion":"[^"]*","mustUpdate":true,"downloadUrl":"[^"]*"\}/)
    assert.equal(answer.value.minVersion, '0.4.10')
    assert.equal(answer.value.mustUpdate, true)
    const [asked] = await httpRecord(sim, '/supplier-client/version-policy')
    assert.deepEqual(asked.query, { target: 'linux', arch: 'x86_64' })
    assert.match(readFileSync(c.paths.log, 'utf8'),
      /版本策略: current=0\.4\.9 target=linux\/x86_64 minVersion=0\.4\.10 latest=\S+ mustUpdate=true/)
  })
})

// A logout must hold across a restart, or say that it does not.
describe('logout when auth.json cannot be rewritten', () => {
  let sim
  before(async () => { sim = await startSimulator({ port: 0, prebuildPackages: false }) })
  after(async () => { await sim?.close() })

  const chattr = (flag, path) => spawnSync('chattr', [flag, path], { stdio: 'ignore' }).status === 0

  // Logs in a client in `home`, lets `spoil(c)` make auth.json unwritable
  // (it answers its undo, or null to skip), logs out, then starts again.
  async function logoutThenRestart(t, home, spoil) {
    await simControl(sim, '/reset', {})
    let c = await clientIn(home, sim)
    let undo = null
    let answer
    try {
      assert.deepEqual(await call(c, 'login', { phone: PHONE, code: '123456' }), { ok: true, value: null })
      undo = await spoil(c)
      if (!undo) {
        t.skip('no way to make the file system refuse the write here')
        return {}
      }
      answer = await call(c, 'logout')
      assert.deepEqual(await call(c, 'is_logged_in'), { ok: true, value: false }, 'logged out in memory')
    } finally {
      undo?.()
      await c.stop()
    }
    c = await clientIn(home, sim)
    try {
      return { answer, restarted: (await call(c, 'is_logged_in')).value, log: readFileSync(c.paths.log, 'utf8') }
    } finally {
      await c.stop()
    }
  }

  test('the config folder takes no new file: the stored login is emptied in place and a restart is logged out', async (t) => {
    const home = mkdtempSync(join(tmpdir(), 'velmorastic-logout-'))
    try {
      const { answer, restarted, log } = await logoutThenRestart(t, home, (c) => refuseWrites(c.paths.roaming))
      if (!answer) return
      assert.deepEqual(answer, { ok: true, value: null })
      assert.equal(restarted, false, 'the login the user left is not restored')
      assert.match(log, /登录态恢复: 无凭据/)
    } finally {
      rmSync(home, { recursive: true, force: true })
    }
  })

  test('a full disk: the stored login goes and a restart is logged out', async (t) => {
    const home = mkdtempSync(join(tmpdir(), 'velmorastic-logout-'))
    const roaming = join(home, '.config', 'com.velmorastic.supply-client')
    mkdirSync(roaming, { recursive: true })
    if (spawnSync('mount', ['-t', 'tmpfs', '-o', 'size=2m', 'tmpfs', roaming], { stdio: 'ignore' }).status !== 0) {
      rmSync(home, { recursive: true, force: true })
      return t.skip('no tmpfs can be mounted here')
    }
    try {
      const filler = join(roaming, 'filler')
      const { answer, restarted } = await logoutThenRestart(t, home, () => {
        const block = Buffer.alloc(4096, 1)
        for (;;) {
          try { appendFileSync(filler, block) } catch (e) { if (e.code === 'ENOSPC') break; throw e }
        }
        return () => rmSync(filler, { force: true })
      })
      assert.deepEqual(answer, { ok: true, value: null })
      assert.equal(restarted, false, 'the login the user left is not restored')
    } finally {
      spawnSync('umount', ['-l', roaming], { stdio: 'ignore' })
      rmSync(home, { recursive: true, force: true })
    }
  })

  test('auth.json itself cannot change: the answer says the logout is not kept', async (t) => {
    const home = mkdtempSync(join(tmpdir(), 'velmorastic-logout-'))
    try {
      const { answer, restarted } = await logoutThenRestart(t, home, (c) => {
        const auth = join(c.paths.roaming, 'auth.json')
        const roaming = c.paths.roaming
        if (!chattr('+i', auth) || !chattr('+i', roaming)) return null
        return () => { chattr('-i', auth); chattr('-i', roaming) }
      })
      if (!answer) return
      assert.equal(answer.ok, false, 'never a silent success')
      assert.match(answer.value.message, /^退出登录未能保存，重启后将恢复原登录: (Operation not permitted|Permission denied)$/)
      assert.equal(restarted, true, 'as the answer said')
    } finally {
      rmSync(home, { recursive: true, force: true })
    }
  })
})

describe('log folder', () => {
  let sim
  let c
  let stubDir
  before(async () => {
    stubDir = mkdtempSync(join(tmpdir(), 'velmorastic-opener-'))
    mkdirSync(join(stubDir, 'bin'))
    const stub = join(stubDir, 'bin', 'xdg-open')
    const calls = join(stubDir, 'calls')
    writeFileSync(stub, `#!/bin/sh\nprintf '%s\\n' "$#" "$1" > "${calls}.tmp" && mv "${calls}.tmp" "${calls}"\n`)
    chmodSync(stub, 0o755)
    ;({ sim, client: c } = await startSimAndClient({ env: { PATH: `${join(stubDir, 'bin')}:${process.env.PATH}` } }))
  })
  after(async () => {
    await c?.stop()
    await sim?.close()
    rmSync(stubDir, { recursive: true, force: true })
  })

  // Headless there is no file manager in the user's sight: only the path comes back.
  test('open_log_dir creates the logs folder and, headless, answers its path without opening it', async () => {
    const logs = join(c.paths.roaming, 'logs')
    rmSync(logs, { recursive: true, force: true })
    assert.deepEqual(await call(c, 'open_log_dir'), { ok: true, value: { opened: false, path: logs } })
    assert.ok(statSync(logs).isDirectory())
    assert.deepEqual(await call(c, 'opener_open_url', { url: 'https://example.com/x' }), { ok: true, value: { opened: false } })
    assert.equal((await call(c, 'opener_open_url', { url: 'file:///etc/passwd' })).ok, false)
    await new Promise((resolve) => setTimeout(resolve, 300))
    assert.equal(existsSync(join(stubDir, 'calls')), false, 'xdg-open is not run')
  })
})
