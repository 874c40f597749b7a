// Task media URLs name whatever the task's author chose; the client must not
// become their way into the owner's own machine or network. The test adds
// addresses of the private ranges to the loopback device of its own network
// namespace and listens on each: a perception fetch (OCR) or a synthesis
// upload (speech) to any of them, directly or through a redirect, fails with
// one text and no connection reaches the listener, while the platform's own
// origin and a public address (also only on this namespace's loopback) still
// serve media. The addresses of the special-purpose ranges (documentation,
// benchmarking, protocol assignments, and the IPv6 forms that carry a
// loopback IPv4 address) are listened on the same way. The client runs in a
// mount namespace of its own whose /etc/hosts gives one name a loopback and
// a public address.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs'
import http from 'node:http'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir } from './lib/client.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { pngGradient } from '../../tools/platform-sim/lib/samples.mjs'
import { call, downloadModel, installEngine, loadModel, simControl, until, waitJoined } from '../../tools/demo/road.mjs'

const OCR = 'sim-ocr'
const SPEECH = 'sim-tts'
const fakes = ['ocr-python3', 'audiocpp_server'].map((n) => join(buildDir, 'tools/fake-engines', n))
const skip = fakes.every((f) => existsSync(f)) ? false : `fake engines not built in ${buildDir}/tools/fake-engines`

const REFUSED = '目标地址不是公网地址，已拒绝连接'
const PUBLIC = '9.9.9.9'
// Special-purpose ranges; the last three carry 127.0.0.1 (local-use NAT64,
// 6to4, a Teredo server).
const SPECIAL_V4 = ['192.0.0.8', '192.0.2.5', '198.18.0.5', '198.51.100.5', '203.0.113.5']
const SPECIAL_V6 = ['2001:db8::5', '64:ff9b:1::7f00:1', '2002:7f00:1::1', '2001:0:7f00:1::1']
// One address of each range that must stay out of reach, as a URL host.
const PRIVATE_HOSTS = ['127.0.0.2', '[::1]', '10.1.2.3', '172.16.5.5', '192.168.7.7', '169.254.9.9', '[fc00::1]',
  ...SPECIAL_V4, ...SPECIAL_V6.map((a) => `[${a}]`)]
const ADDED = [['10.1.2.3/32'], ['172.16.5.5/32'], ['192.168.7.7/32'], ['169.254.9.9/32'], [`${PUBLIC}/32`],
  ['-6', 'fc00::1/128', 'nodad'], ...SPECIAL_V4.map((a) => [`${a}/32`]), ...SPECIAL_V6.map((a) => ['-6', `${a}/128`, 'nodad'])]
// Loopback first: the address a resolver hands out first is tried first.
const MIXED = 'mixed.media.test'
const MEDIA_PORT = 8080

// Adding addresses is only safe in a network namespace of the test's own:
// another than the parent's or init's, or one that has nothing but lo.
function ownNetworkNamespace() {
  const ns = (pid) => { try { return readlinkSync(`/proc/${pid}/ns/net`) } catch { return null } }
  const mine = ns('self')
  const others = [ns(process.ppid), ns(1)].filter(Boolean)
  if (others.some((other) => other !== mine)) return true
  const links = execFileSync('ip', ['-o', 'link'], { encoding: 'utf8' }).trim().split('\n')
  return links.every((line) => / lo: /.test(line))
}

function addAddresses() {
  if (!ownNetworkNamespace()) {
    throw new Error('this test adds addresses to lo: run it in a network namespace of its own (unshare -n)')
  }
  for (const spec of ADDED) {
    const [family, address, ...rest] = spec[0] === '-6' ? spec : [null, ...spec]
    execFileSync('ip', [...(family ? [family] : []), 'addr', 'add', address, 'dev', 'lo', ...rest], { stdio: 'pipe' })
  }
}

// A server that answers every request with the picture, counting each
// connection it accepts: a count above 0 is a byte that reached it.
async function trap(host, png, port = 0) {
  const server = http.createServer((req, res) => {
    req.resume()
    req.on('end', () => res.writeHead(200, { 'content-type': 'image/png', 'content-length': png.length }).end(png))
  })
  let connections = 0
  server.on('connection', () => { connections += 1 })
  await new Promise((resolve, reject) => server.once('error', reject).listen(port, host.replace(/^\[|\]$/g, ''), resolve))
  return { url: `http://${host}:${server.address().port}`, connections: () => connections, close: () => new Promise((r) => server.close(r)) }
}

describe('task media reaches public addresses and the platform only', { skip }, () => {
  let sim
  let client
  let png
  let traps = []
  let otherPort  // another port of the platform's own host
  let publicServer
  let mixedTrap  // the loopback address of the mixed name, at the public server's port
  let publicHits = 0
  let hostsDir
  const redirects = new Map()

  const resultOf = (id) => sim.record().find((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result' && e.frame.inferenceId === id)?.frame
  async function run(model, mode, fields) {
    const sent = await simControl(sim, '/tasks', { count: 1, model, mode, fields })
    const id = sent.inferenceIds[0]
    return until(() => ({ done: !!resultOf(id), value: resultOf(id) }), { timeoutMs: 60000, what: `the result of ${id}` })
  }
  const perceive = (url) => run(OCR, 'perception', { inputMediaUrl: url, inputFormat: 'image/png', options: {} })
  const upload = (url) => run(SPEECH, 'synthesis', { text: '你好', outputMediaUrl: url, options: {} })
  const allTraps = () => [...traps, otherPort]
  const reached = () => allTraps().filter((t) => t.connections() > 0).map((t) => `${t.url} (${t.connections()})`)

  before(async () => {
    addAddresses()
    png = pngGradient()
    traps = []
    for (const host of PRIVATE_HOSTS) traps.push(await trap(host, png))
    otherPort = await trap('127.0.0.1', png)
    mixedTrap = await trap('127.0.0.1', png, MEDIA_PORT)
    // On the "public" address: the picture itself, and a redirect to each trap.
    publicServer = http.createServer((req, res) => {
      publicHits += 1
      const to = redirects.get(req.url)
      if (to) return void res.writeHead(302, { location: to }).end()
      res.writeHead(200, { 'content-type': 'image/png', 'content-length': png.length }).end(png)
    })
    await new Promise((resolve) => publicServer.listen(MEDIA_PORT, PUBLIC, resolve))
    hostsDir = mkdtempSync(join(tmpdir(), 'velmorastic-hosts-'))
    const hosts = join(hostsDir, 'hosts')
    writeFileSync(hosts, `${readFileSync('/etc/hosts', 'utf8')}\n127.0.0.1 ${MIXED}\n${PUBLIC} ${MIXED}\n`)
    ;({ sim, client } = await startSimAndClient({
      settings: { remoteConfig: { heartbeat: { intervalSec: 300 } } },
      uiLineTimeoutMs: 60000,
      login: true,
      launcher: ['unshare', '-m', '--propagation', 'private', 'sh', '-c', `mount --bind "${hosts}" /etc/hosts && exec "$0" "$@"`],
    }))
    await simControl(sim, '/media', { key: 'in/page.png', contentBase64: png.toString('base64'), contentType: 'image/png' })
    await call(client, 'download_engine', { engineType: 'rapidocr_onnx' })
    await installEngine(client, 'audio_cpp')
    const catalog = await call(client, 'list_model_catalog')
    await downloadModel(client, SPEECH)
    for (const name of [OCR, SPEECH]) {
      await loadModel(client, catalog.find((m) => m.name === name))
      await waitJoined(client, sim, name)
    }
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
    for (const t of [...allTraps(), mixedTrap]) await t?.close()
    await new Promise((r) => (publicServer ? publicServer.close(r) : r()))
    if (hostsDir) rmSync(hostsDir, { recursive: true, force: true })
  })

  test('media of the platform\'s origin and of a public address are read', async () => {
    for (const url of [`${sim.origin}/media/in/page.png`, `http://${PUBLIC}:${MEDIA_PORT}/page.png`]) {
      const r = await perceive(url)
      assert.equal(r.success, true, `${url}: ${r.errorMessage}`)
      assert.equal(r.content, `PNG 64x64\n${png.length} bytes`)
    }
  })

  test('an input URL of a private address, directly or by a redirect, fails with one text and reaches nothing', async () => {
    const cases = []
    for (const t of allTraps()) {
      cases.push([`direct ${t.url}`, `${t.url}/page.png`])
      const hop = `/to/${redirects.size}`
      redirects.set(hop, `${t.url}/page.png`)
      cases.push([`redirect to ${t.url}`, `http://${PUBLIC}:${MEDIA_PORT}${hop}`])
    }
    // Nothing listens here: the text must be the same as where something does.
    cases.push(['a closed port of a private address', 'http://10.1.2.3:9/page.png'])
    const wrong = []
    for (const [what, url] of cases) {
      const r = await perceive(url)
      if (r.errorMessage !== `拉取输入媒体失败: ${REFUSED}`) wrong.push(`${what}: ${r.success ? 'read' : r.errorMessage}`)
    }
    assert.deepEqual(wrong, [])
    assert.deepEqual(reached(), [])
  })

  test('a name with a loopback and a public address is read from the public one, or refused unread', async () => {
    const before = publicHits
    const r = await perceive(`http://${MIXED}:${MEDIA_PORT}/page.png`)
    assert.equal(mixedTrap.connections(), 0, 'the loopback address is not reached')
    if (r.success) assert.equal(r.content, `PNG 64x64\n${png.length} bytes`)
    else assert.deepEqual([r.errorMessage, publicHits - before], [`拉取输入媒体失败: ${REFUSED}`, 0], 'a refusal reads nothing')
  })

  test('a product upload to a private address is refused before anything is sent; to the platform it is stored', async () => {
    const wrong = []
    for (const t of [traps[2], traps[1], otherPort]) {
      const r = await upload(`${t.url}/admin/put`)
      if (r.errorMessage !== `产物上传失败: ${REFUSED}`) wrong.push(`${t.url}: ${r.success ? 'uploaded' : r.errorMessage}`)
    }
    assert.deepEqual(wrong, [])
    assert.deepEqual(reached(), [])
    const stored = await run(SPEECH, 'synthesis', { text: '你好', options: {} })
    assert.equal(stored.success, true, stored.errorMessage)
  })
})
