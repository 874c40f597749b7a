// Another account of the machine on the page's fixed port while the client
// is down: the owner's open page reconnects to it and must hand it nothing
// that opens the bridge, neither then nor when replayed against the client
// started again with the same (kept) token.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { startClient } from '../system/lib/client.mjs'
import { createIntruder, intruderSkip } from '../system/lib/intruder.mjs'
import { freePort } from './lib/app.mjs'
import { openBrowser, screenshotPath } from './lib/browser.mjs'

let sim
let home
let intruder

before(async () => {
  sim = await startSimulator({ port: 0 })
  home = mkdtempSync(join(tmpdir(), 'velmorastic-ui-intruder-'))
})
after(async () => {
  intruder?.remove()
  await sim?.close()
  if (home) rmSync(home, { recursive: true, force: true })
})

function maskedText(text) {
  const payload = Buffer.from(text)
  const mask = Buffer.from([1, 2, 3, 4])
  const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]))
  const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length]) : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255])
  return Buffer.concat([head, mask, masked])
}

// Sends the captured bytes again, then an invoke; everything the client sent back, as text.
function replay(port, record) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1')
    let got = ''
    const finish = () => {
      socket.destroy()
      resolve(got)
    }
    socket.on('connect', () => {
      socket.write(record.head)
      for (const f of record.frames) if (f.opcode === 1) socket.write(maskedText(f.text))
      setTimeout(() => socket.write(maskedText(JSON.stringify({ type: 'invoke', id: 1, name: 'get_config', args: {} }))), 300)
    })
    socket.on('data', (d) => (got += d.toString('latin1')))
    socket.on('error', finish)
    socket.on('close', finish)
    setTimeout(finish, 3000)
  })
}

test('a listener of another user on the fixed port learns nothing that opens the bridge', { skip: intruderSkip }, async () => {
  const port = await freePort()
  const env = { VELMORASTIC_API_BASE: sim.api, VELMORASTIC_WS_URL: sim.ws }
  const args = ['--ui-port', String(port)]
  let client = await startClient({ env, args, home, uiLineTimeoutMs: 60000 })
  const token = client.token
  const browser = await openBrowser()
  intruder = createIntruder()
  try {
    const page = await browser.context.newPage()
    await page.goto(client.url)
    // The login form shows once the page has asked the client over the bridge.
    await page.getByPlaceholder('手机号').waitFor({ timeout: 15000 })

    const squat = intruder.squat(port, { holdMs: 4000 })
    await client.stop()
    await squat.listening
    // The page keeps trying the port; what answers there does not prove the token.
    const notice = page.getByTestId('link-notice')
    const refused = notice.getByText('页面地址已失效').waitFor({ timeout: 10000 }).then(() => true, () => false)
    const capture = await squat.done
    const upgrades = capture.connections.filter((c) => /^upgrade: websocket/im.test(c.head))
    assert.ok(upgrades.length >= 1, `the page reached the listener: ${JSON.stringify(capture.connections.map((c) => c.head.split('\r\n')[0]))}`)
    const seen = JSON.stringify(capture)
    assert.doesNotMatch(seen, new RegExp(token), 'the token never reaches the listener')
    for (const c of upgrades) {
      assert.deepEqual(c.frames.filter((f) => f.opcode === 1), [], 'the page sends nothing to a server that cannot prove the token')
    }
    assert.equal(await refused, true, 'the page said the listener is not its client')

    client = await startClient({ env, args, home, uiLineTimeoutMs: 60000 })
    assert.equal(client.token, token, 'the fixed port keeps its token')
    await notice.waitFor({ state: 'detached', timeout: 20000 })
    await page.getByPlaceholder('手机号').waitFor()

    for (const record of upgrades) {
      const answer = await replay(port, record)
      assert.doesNotMatch(answer, /"type":"(welcome|answer)"/, `a replayed capture opens nothing: ${answer.slice(0, 200)}`)
    }
    // The owner's page is still served.
    const config = await client.invoke('get_config')
    assert.equal(config.ok, true)
  } finally {
    await browser.close()
    await client.stop()
  }
})
