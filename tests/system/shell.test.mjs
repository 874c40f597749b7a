// The shell as a user and the page meet it: headless start, the bridge and
// its refusals, the local commands, second starts with deep links, the quit
// path and what listens on the network.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs'
import { connect as rawConnect, createServer } from 'node:net'
import { join } from 'node:path'
import { startClient, runClient, clientEnv } from './lib/client.mjs'
import { BRIDGE_PROTOCOL, bridgeProof, freshNonce, nextFrameOrClose, pageProtocols, proveToken, tryHandshake } from '../../tools/bridge-client.mjs'
import { tmpdir } from 'node:os'

async function getText(url, headers = {}) {
  const { request } = await import('node:http')
  return new Promise((resolve, reject) => {
    const req = request(url, { headers }, (res) => {
      let body = ''
      res.on('data', (d) => (body += d))
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }))
    })
    req.on('error', reject)
    req.end()
  })
}

// Sends the bytes as they are and answers what comes back until the end (or 10 s).
function rawExchange(port, bytes) {
  return new Promise((resolve) => {
    const socket = rawConnect(port, '127.0.0.1', () => socket.write(bytes))
    let got = ''
    const done = () => resolve(got)
    socket.setTimeout(10000, () => socket.destroy())
    socket.on('data', (d) => (got += d))
    socket.on('close', done)
    socket.on('error', done)
  })
}

function freePort() {
  return new Promise((resolve) => {
    const server = createServer()
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

describe('headless client and its bridge', () => {
  let c
  before(async () => {
    c = await startClient()
  })
  after(async () => {
    const stopped = await c?.stop()
    assert.equal(stopped?.killed, false, 'ends on SIGTERM by itself')
  })

  test('prints exactly one UI line, within 2 s', () => {
    assert.match(c.stdout(), /^UI: http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}\n$/)
    // A sanitized build starts several times slower; the 2 s promise is for the real build.
    const limitMs = process.env.VELMORASTIC_SANITIZED ? 8000 : 2000
    assert.ok(c.uiLineMs < limitMs, `UI line after ${c.uiLineMs} ms`)
  })

  test('commands match by exact name', async () => {
    const version = await c.invoke('get_app_version')
    assert.deepEqual([version.ok, version.value], [true, '0.4.9'])
    for (const name of ['Get_app_version', 'get_app_version ', 'GET_APP_VERSION', '']) {
      const answer = await c.invoke(name)
      assert.equal(answer.ok, false, name)
      assert.equal(answer.value, `command ${name} not found`)
    }
  })

  test('argument failures answer the plain invalid-args text', async () => {
    const cases = [
      [{ engineDir: 'x' },
        'invalid args `modelsDir` for command `save_config_cmd`: command save_config_cmd missing required key modelsDir'],
      [{ modelsDir: 5, engineDir: 'x' },
        'invalid args `modelsDir` for command `save_config_cmd`: invalid type: integer `5`, expected a string'],
      [{ modelsDir: '' },
        'invalid args `engineDir` for command `save_config_cmd`: command save_config_cmd missing required key engineDir'],
    ]
    const before = readFileSync(c.paths.config, 'utf8')
    for (const [args, text] of cases) {
      assert.deepEqual((await c.invoke('save_config_cmd', args)).value, text)
    }
    assert.equal(readFileSync(c.paths.config, 'utf8'), before, 'a refused call changes nothing')
  })

  test('malformed frames with an id are answered, others dropped', async () => {
    const answer = new Promise((resolve) => {
      c.bridge.socket.once('message', (d) => resolve(JSON.parse(String(d))))
    })
    c.bridge.sendRaw('{"id":77,"type":"call"}')
    const a = await answer
    assert.equal(a.id, 77)
    assert.equal(a.ok, false)
    c.bridge.sendRaw('not json')
    // The connection survives both.
    assert.equal((await c.invoke('get_app_version')).value, '0.4.9')
  })

  test('calls nested 100,000 deep are answered with an error and the bridge serves on', async () => {
    const deep = '['.repeat(100000) + ']'.repeat(100000)
    const answers = []
    const got = new Promise((resolve) => {
      const take = (d) => {
        answers.push(JSON.parse(String(d)))
        if (answers.length === 3) {
          c.bridge.socket.off('message', take)
          resolve()
        }
      }
      c.bridge.socket.on('message', take)
    })
    c.bridge.sendRaw(`{"type":"invoke","id":90,"name":"get_app_version","args":{"x":${deep}}}`)
    c.bridge.sendRaw(`{"type":"invoke","id":91,"name":"save_config_cmd","args":{"modelsDir":${deep},"engineDir":""}}`)
    c.bridge.sendRaw(`{"type":"invoke","id":92,"name":${deep}}`)
    c.bridge.sendRaw(deep)
    await got
    assert.deepEqual(answers.map((a) => [a.id, a.ok]).sort(), [[90, false], [91, false], [92, false]])
    for (const a of answers) assert.match(a.value, /^invalid frame: recursion limit exceeded/)
    assert.equal((await c.invoke('get_app_version')).value, '0.4.9')
  })

  test('the WebSocket needs a nonce, the own Origin and the own Host', async () => {
    const nonce = freshNonce()
    const good = { origin: `http://127.0.0.1:${c.port}`, protocols: pageProtocols(nonce) }
    const cases = [
      ['no nonce', { ...good, protocols: [BRIDGE_PROTOCOL] }],
      ['the token itself', { ...good, protocols: [BRIDGE_PROTOCOL, `token.${c.token}`] }],
      ['short nonce', { ...good, protocols: [BRIDGE_PROTOCOL, `nonce.${nonce.slice(0, 32)}`] }],
      ['upper-case nonce', { ...good, protocols: [BRIDGE_PROTOCOL, `nonce.${'A'.repeat(64)}`] }],
      ['nonce without the bridge protocol', { ...good, protocols: [`nonce.${nonce}`] }],
      ['foreign origin', { ...good, origin: 'http://evil.example' }],
      ['localhost origin', { ...good, origin: `http://localhost:${c.port}` }],
      ['no origin', { ...good, origin: undefined }],
      ['foreign host', { ...good, headers: { Host: `localhost:${c.port}` } }],
    ]
    for (const [label, options] of cases) {
      const r = await tryHandshake(c.wsUrl, options)
      assert.equal(r.ok, false, label)
      assert.equal(r.status, 403, label)
    }

    const accepted = await tryHandshake(c.wsUrl, good)
    assert.equal(accepted.ok, true)
    assert.equal(accepted.protocol, BRIDGE_PROTOCOL)
    await proveToken(accepted.socket, { token: c.token, host: c.host, nonce })
    accepted.socket.close()
  })

  test('an opened socket takes nothing but the page proof, and a wrong one ends it', async () => {
    const frameOrEnd = (socket) => nextFrameOrClose(socket)
    const open = async () => {
      const nonce = freshNonce()
      const r = await tryHandshake(c.wsUrl, { origin: `http://127.0.0.1:${c.port}`, protocols: pageProtocols(nonce) })
      assert.equal(r.ok, true)
      const challenge = await frameOrEnd(r.socket)
      assert.equal(challenge.type, 'challenge')
      assert.equal(challenge.proof, bridgeProof('server', c.token, c.host, nonce, challenge.nonce), 'the server proves the token')
      return { socket: r.socket, nonce, challenge }
    }
    const wrongToken = c.token.replace(/^./, (ch) => (ch === 'a' ? 'b' : 'a'))
    const attempts = [
      ['an invoke before the proof', () => ({ type: 'invoke', id: 1, name: 'get_config', args: {} })],
      ['the token as the proof', () => ({ type: 'proof', proof: c.token })],
      ['a proof keyed by another token', ({ nonce, challenge }) =>
        ({ type: 'proof', proof: bridgeProof('page', wrongToken, c.host, nonce, challenge.nonce) })],
      ["the server's own proof sent back", ({ challenge }) => ({ type: 'proof', proof: challenge.proof })],
      ['a proof for another port', ({ nonce, challenge }) =>
        ({ type: 'proof', proof: bridgeProof('page', c.token, '127.0.0.1:1', nonce, challenge.nonce) })],
    ]
    for (const [label, frame] of attempts) {
      const session = await open()
      const next = frameOrEnd(session.socket)
      session.socket.send(JSON.stringify(frame(session)))
      assert.equal(await next, 'closed', label)
    }
    // Each challenge carries a new server nonce.
    const [a, b] = [await open(), await open()]
    assert.notEqual(a.challenge.nonce, b.challenge.nonce)
    a.socket.close()
    b.socket.close()
  })

  test('serves the page with its security policy, to its own Host only', async () => {
    const page = await getText(`http://127.0.0.1:${c.port}/`)
    assert.equal(page.status, 200)
    assert.match(page.headers['content-type'], /^text\/html/)
    assert.match(page.body, /<div id="root"><\/div>/)
    assert.doesNotMatch(page.body, new RegExp(c.token), 'the token is not in the page')
    const csp = page.headers['content-security-policy']
    assert.match(csp, /script-src 'self'/)
    assert.match(csp, /style-src 'self'/)
    assert.match(csp, /img-src 'self' https:/)
    const script = /src="\.\/(assets\/[^"]+\.js)"/.exec(page.body)[1]
    const js = await getText(`http://127.0.0.1:${c.port}/${script}`)
    assert.equal(js.status, 200)
    assert.match(js.headers['content-type'], /^text\/javascript/)
    assert.equal((await getText(`http://127.0.0.1:${c.port}/missing.js`)).status, 404)
    assert.equal((await getText(`http://127.0.0.1:${c.port}/../../etc/passwd`)).status, 404)
    assert.equal((await getText(`http://127.0.0.1:${c.port}/`, { Host: `localhost:${c.port}` })).status, 403)
    assert.equal((await getText(`http://127.0.0.1:${c.port}/`, { Host: 'evil.example' })).status, 403)
    // Two Host fields, the exact one first: the page and the upgrade alike.
    const twoHosts = `Host: 127.0.0.1:${c.port}\r\nHost: evil.example\r\n`
    const upgrade = `Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n` +
      `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://127.0.0.1:${c.port}\r\n` +
      `Sec-WebSocket-Protocol: ${pageProtocols(freshNonce()).join(', ')}\r\n`
    for (const [label, head] of [['GET /', `GET / HTTP/1.1\r\n${twoHosts}\r\n`],
      ['the upgrade', `GET /bridge HTTP/1.1\r\n${twoHosts}${upgrade}\r\n`]]) {
      assert.match(await rawExchange(c.port, head), /^HTTP\/1\.1 400 /, label)
    }
  })

  test('the folder chooser needs the window: headless it fails with its text, and the client goes on', async () => {
    const answer = await c.invoke('dialog_choose_folder', { title: '选择引擎所在目录' })
    assert.deepEqual([answer.ok, answer.value?.message], [false, '当前没有客户端窗口，无法打开目录选择框'])
    assert.equal((await c.invoke('dialog_choose_folder', {})).ok, false, 'the title is required')
    assert.equal((await c.invoke('get_app_version')).ok, true)
  })

  test('nothing listens beyond 127.0.0.1', () => {
    const owned = (flags) =>
      execFileSync('ss', [flags, '-H'], { encoding: 'utf8' })
        .split('\n')
        .filter((line) => line.includes(`pid=${c.pid},`))
    const tcp = owned('-ltnp')
    assert.ok(tcp.length >= 1, 'the bridge listens')
    for (const line of tcp) {
      const local = line.trim().split(/\s+/)[3]
      assert.ok(local.startsWith('127.0.0.1:'), `listening on ${local}`)
    }
    assert.ok(tcp.some((line) => line.includes(`127.0.0.1:${c.port} `)))
    assert.deepEqual(owned('-lunp'), [], 'no UDP socket')
  })
})

describe('node status and local settings commands', () => {
  let c
  before(async () => {
    c = await startClient()
  })
  after(async () => {
    const stopped = await c?.stop()
    assert.equal(stopped?.killed, false, 'ends on SIGTERM by itself')
  })

  test('get_node_status on a fresh start', async () => {
    const answer = await c.invoke('get_node_status')
    assert.equal(
      JSON.stringify(answer.value),
      '{"active_tasks":0,"effective_concurrency":0,"external_load_paused":false,"llama_status":"stopped",' +
        '"loaded_engines":[],"loaded_model":null,"modelProbeStates":{},"node_id":null,"selfProbes":{},"ws_status":"disconnected"}',
    )
  })

  test('get_default_paths, get_config, get_concurrency_mode', async () => {
    const stored = (await c.invoke('get_config')).value
    assert.deepEqual(Object.keys(stored),
      ['modelsDir', 'engineDir', 'llamaServerPath', 'concurrencyMode', 'engineBuildNo', 'engineVersion', 'enginePackages'])
    // enginePackages is created in memory at start; the file keeps its null.
    assert.deepEqual(stored, { ...JSON.parse(readFileSync(c.paths.config, 'utf8')), enginePackages: {} })
    const defaults = (await c.invoke('get_default_paths')).value
    assert.deepEqual(defaults, {
      modelsDir: join(c.paths.local, 'models'),
      engineDir: join(c.paths.local, 'bin'),
      llamaServerPath: '',
      concurrencyMode: null,
      engineBuildNo: null,
      engineVersion: null,
      enginePackages: {},
    })
    assert.deepEqual((await c.invoke('get_config')).value, stored, 'nothing stored')
    assert.deepEqual(await c.invoke('get_concurrency_mode').then((a) => a.value), 'idle')
  })

  test('save_config_cmd changes only the non-empty folders and always rewrites', async () => {
    const live = (await c.invoke('get_config')).value
    const answer = await c.invoke('save_config_cmd', { modelsDir: '', engineDir: '/tmp/e', unknownKey: 1 })
    assert.deepEqual([answer.ok, answer.value], [true, null])
    const after = readFileSync(c.paths.config, 'utf8')
    // The file now holds the live configuration with only engineDir changed.
    assert.deepEqual(JSON.parse(after), { ...live, engineDir: '/tmp/e' })
    assert.deepEqual(Object.keys(JSON.parse(after)), Object.keys(live), 'key order kept')
    assert.equal((await c.invoke('get_config')).value.engineDir, '/tmp/e')

    const mtime = statSync(c.paths.config).mtimeMs
    await new Promise((r) => setTimeout(r, 20))
    assert.equal((await c.invoke('save_config_cmd', { modelsDir: '', engineDir: '' })).ok, true)
    assert.equal(readFileSync(c.paths.config, 'utf8'), after)
    assert.ok(statSync(c.paths.config).mtimeMs > mtime, 'rewritten although unchanged')
  })

  test('is_logged_in and logout', async () => {
    assert.deepEqual((await c.invoke('is_logged_in')).value, false)
    assert.deepEqual(await c.invoke('logout').then((a) => [a.ok, a.value]), [true, null])
    assert.deepEqual((await c.invoke('is_logged_in')).value, false)
  })
})

describe('second starts', () => {
  let c
  before(async () => {
    c = await startClient()
  })
  after(async () => {
    const stopped = await c?.stop()
    assert.equal(stopped?.killed, false, 'ends on SIGTERM by itself')
  })

  test('a deep link goes to the running page; the second start exits 0', async () => {
    const url = 'velmorastic://cb?wechat_bind=success'
    const event = c.waitForEvent('deep-link://new-url', { timeoutMs: 10000 })
    const second = await c.runSecond([url])
    assert.equal(second.code, 0, second.stderr)
    assert.doesNotMatch(second.stdout, /UI:/, 'no second page or window')
    assert.deepEqual(await event, [url])
    assert.deepEqual((await c.invoke('deep_link_get_current')).value, [url])
  })

  test('a second start without a deep link only exits', async () => {
    const seen = c.bridge.events.length
    for (const args of [[], ['--headless'], ['velmorastic://a', 'velmorastic://b'], ['https://example.com']]) {
      const second = await c.runSecond(args)
      assert.equal(second.code, 0, `${args}: ${second.stderr}`)
      // Without a display every start is headless: each says where the running page is.
      assert.equal(second.stdout, `velmorastic is already running; its page: ${c.url}\n`, `${args}`)
    }
    assert.equal((await c.invoke('get_app_version')).ok, true)
    assert.deepEqual(c.bridge.events.slice(seen).filter((e) => e.name === 'deep-link://new-url'), [])
  })
})

describe('start options and quitting', () => {
  test('--help, -h and --version answer and exit 0; an unknown option exits 2 naming it; none starts the client', async () => {
    const home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-'))
    try {
      const env = clientEnv(home)
      const cases = [
        { args: ['--help'], code: 0, stdout: /^usage: velmorastic .*\n(  .*\n)*  -h, --help +print this help and exit\n/ },
        { args: ['-h', '--headless'], code: 0, stdout: /--ui-port N +serve the page on port N/ },
        { args: ['--version'], code: 0, stdout: /^velmorastic 0\.4\.9\n$/ },
        { args: ['--bogus'], code: 2, stderr: /^unknown option: --bogus \(velmorastic --help lists the options\)\n$/ },
        { args: ['--headles'], code: 2, stderr: /unknown option: --headles / },
        { args: ['--headless', '-x', 'velmorastic://cb'], code: 2, stderr: /unknown option: -x / },
      ]
      for (const { args, code, stdout, stderr } of cases) {
        const run = await runClient(args, env)
        assert.equal(run.code, code, `${args}: ${run.stderr}`)
        if (stdout) assert.match(run.stdout, stdout, `${args}`)
        if (stderr) assert.match(run.stderr, stderr, `${args}`)
        assert.doesNotMatch(run.stdout, /UI:/, `${args} serves no page`)
      }
      assert.deepEqual(readdirSync(home), ['run'], 'no start wrote a log or a setting')
    } finally {
      rmSync(home, { recursive: true, force: true })
    }
  })

  test('--ui-port picks the port; a taken port fails the start', async () => {
    const port = await freePort()
    const c = await startClient({ args: ['--ui-port', String(port)] })
    try {
      assert.equal(c.port, port)
      const home = mkdtempSync(join(tmpdir(), 'velmorastic-sys-'))
      try {
        const clash = await runClient(['--headless', `--ui-port=${port}`], clientEnv(home))
        assert.equal(clash.code, 1)
        assert.match(clash.stderr, new RegExp(`cannot listen on 127\\.0\\.0\\.1:${port}`))
      } finally {
        rmSync(home, { recursive: true, force: true })
      }
    } finally {
      await c.stop()
    }
  })

  test('SIGTERM emits app-quit, waits 300 ms and exits 0', async () => {
    const c = await startClient()
    const quit = c.waitForEvent('app-quit', { timeoutMs: 10000 }).then((payload) => ({ payload, at: Date.now() }))
    c.proc.kill('SIGTERM')
    const { payload, at } = await quit
    const exit = await new Promise((resolve) => c.proc.once('exit', (code, signal) => resolve({ code, signal, at: Date.now() })))
    assert.equal(payload, null)
    assert.deepEqual([exit.code, exit.signal], [0, null])
    assert.ok(exit.at - at >= 250, `exited ${exit.at - at} ms after app-quit`)
    assert.match(readFileSync(c.paths.log, 'utf8'), /exiting/)
    const log = readFileSync(c.paths.log, 'utf8')
    assert.doesNotMatch(log, new RegExp(c.token), 'the token never reaches the log')
    await c.stop()
  })
})
