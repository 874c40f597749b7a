// Synthesis tasks end to end: the real client installs the image generator and
// the speech server from the simulator's packages (the fake sd-cli and
// audiocpp_server), downloads the image and speech models, loads both and
// uploads the products of the simulator's synthesis tasks to their signed URLs.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { inflateSync } from 'node:zlib'
import { buildDir } from './lib/client.mjs'
import { writeKnobs } from './lib/fake-engine-files.mjs'
import { processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { call, downloadModel, installEngine, loadModel, simControl, until, waitJoined } from '../../tools/demo/road.mjs'

const IMAGE = 'sim-image'
const SPEECH = 'sim-tts'
const fakesBuilt = existsSync(join(buildDir, 'tools/fake-engines/sd-cli')) && existsSync(join(buildDir, 'tools/fake-engines/audiocpp_server'))
const skip = fakesBuilt ? false : 'the fake sd-cli and audiocpp_server are not built'

// The length a WAV's header gives, rounded up to whole seconds.
function wavSeconds(bytes) {
  let p = 12
  let rate = 0
  while (p + 8 <= bytes.length) {
    const id = bytes.toString('latin1', p, p + 4)
    const size = bytes.readUInt32LE(p + 4)
    if (id === 'fmt ') rate = bytes.readUInt32LE(p + 16)
    if (id === 'data') return Math.ceil(Math.min(size, bytes.length - p - 8) / rate)
    p += 8 + size + (size % 2)
  }
  return null
}

// Width and height of a PNG whose chunks and image data check out.
function pngSize(bytes) {
  assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a])
  let p = 8
  let width = 0
  let height = 0
  const idat = []
  while (p < bytes.length) {
    const len = bytes.readUInt32BE(p)
    const type = bytes.toString('latin1', p + 4, p + 8)
    const data = bytes.subarray(p + 8, p + 8 + len)
    if (type === 'IHDR') [width, height] = [data.readUInt32BE(0), data.readUInt32BE(4)]
    if (type === 'IDAT') idat.push(data)
    p += 12 + len
  }
  const raw = inflateSync(Buffer.concat(idat))
  assert.equal(raw.length, height * (1 + 3 * width), 'the image data fills the declared size')
  return { width, height }
}

describe('synthesis tasks', { skip }, () => {
  let sim
  let client
  let tmp
  let logs
  let modelsDir
  const ids = []

  const wsIn = (type, id) => sim.record().filter((e) => e.kind === 'ws-in' && e.frame?.type === type && (!id || e.frame.inferenceId === id)).map((e) => e.frame)
  const resultOf = (id) => wsIn('task_result', id)[0]
  const putsOf = (key) => sim.record().filter((e) => e.kind === 'http' && e.method === 'PUT' && e.path === `/media/${key}`)
  const taskFrame = (id) => sim.record().find((e) => e.kind === 'ws-out' && e.frame?.type === 'task' && e.frame.inferenceId === id).frame
  const knobs = (name, values) => writeKnobs(join(logs, name), values)
  async function runTask(model, spec = {}) {
    const sent = await simControl(sim, '/tasks', { model, mode: 'synthesis', ...spec })
    const [id] = sent.inferenceIds
    ids.push(id)
    await until(async () => ({ done: !!resultOf(id), value: null }), { timeoutMs: 30000, what: `the result of ${id}` })
    return { id, result: resultOf(id), frame: taskFrame(id) }
  }
  const sdRuns = () => readFileSync(join(logs, 'fake-sd-runs.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l))
  const taskFiles = () => (existsSync(tmp) ? readdirSync(tmp) : [])

  before(async () => {
    ;({ sim, client } = await startSimAndClient({ timeScale: 0.05, login: true }))
    // The client's private folder for task files.
    tmp = join(client.paths.home, '.cache', 'com.velmorastic.supply-client', 'tmp')
    logs = join(client.paths.roaming, 'logs')
    for (const engine of ['sd_cpp', 'audio_cpp']) await installEngine(client, engine)
    const rows = {}
    for (const model of [IMAGE, SPEECH]) rows[model] = (await downloadModel(client, model)).row
    modelsDir = JSON.parse(readFileSync(client.paths.config, 'utf8')).modelsDir
    for (const model of [IMAGE, SPEECH]) {
      await loadModel(client, rows[model])
      await waitJoined(client, sim, model)
    }
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
  })

  test('both loads ran their self probes on the fakes before the register', async () => {
    const probes = client.bridge.events.filter((e) => e.name === 'self-probe-finished').map((e) => e.payload)
    for (const model of [IMAGE, SPEECH]) {
      const probe = probes.find((p) => p.model === model)
      assert.equal(probe?.ok, true, JSON.stringify(probes))
    }
    const probeRun = sdRuns()[0].argv
    assert.deepEqual(['-W', '-H', '--steps'].map((f) => probeRun[probeRun.indexOf(f) + 1]), ['256', '256', '4'])
    assert.equal(probeRun[probeRun.indexOf('-p') + 1], '<lora:sim-image-ink-style.safetensors:0.8>一只戴眼镜的橘猫在看书，手绘插画风格')
    assert.match(probeRun[probeRun.indexOf('-o') + 1], /\/sd-run-\d+\.png$/)
  })

  test('an image task uploads one PNG of the asked size, then names its key; the command line is the program\'s', async () => {
    const { id, result, frame } = await runTask(IMAGE, { fields: { text: '一只猫；rm -rf / $(id)', options: { steps: '6', seed: '+42', width: '320', height: '192' } } })
    assert.equal(result.success, true, JSON.stringify(result))
    assert.equal(result.outputMediaKey, frame.outputMediaKey)
    const puts = putsOf(frame.outputMediaKey)
    assert.equal(puts.length, 1)
    assert.equal(puts[0].headers['content-type'], 'image/png')
    assert.equal(puts[0].query['X-Sim-Signature'], new URL(frame.outputMediaUrl).searchParams.get('X-Sim-Signature'))
    const stored = await fetch(`${sim.control}/media/${frame.outputMediaKey}`).then(async (r) => Buffer.from(await r.arrayBuffer()))
    assert.equal(stored.length, puts[0].body.bytes)
    assert.deepEqual(pngSize(stored), { width: 320, height: 192 })
    const putIndex = sim.record().indexOf(puts[0])
    const resultIndex = sim.record().findIndex((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result' && e.frame.inferenceId === id)
    assert.ok(putIndex < resultIndex, 'the upload comes before the result')

    const run = sdRuns().at(-1).argv
    const output = run[run.indexOf('-o') + 1]
    assert.deepEqual(run.slice(1), [
      '--diffusion-model', join(modelsDir, 'sim-image.gguf'), '--vae', join(modelsDir, 'sim-image-vae.gguf'),
      '--llm', join(modelsDir, 'sim-image-text-encoder.gguf'),
      '-p', '<lora:sim-image-ink-style.safetensors:0.8>一只猫；rm -rf / $(id)', '--cfg-scale', '1.0', '--steps', '6',
      '-W', '320', '-H', '192', '--seed', '42', '-o', output, '--sampling-method', 'euler', '--lora-model-dir', modelsDir,
    ])
    assert.equal(output, join(tmp, `sd-${id}.png`), 'the product is made in the private task folder')
    assert.equal(existsSync(output), false)
  })

  test('a reference image reaches sd-cli as -r and is removed afterwards', async () => {
    const key = 'in/ref-1.jpeg'
    await simControl(sim, '/media', { key, contentBase64: Buffer.from('not really a jpeg').toString('base64'), contentType: 'image/jpeg' })
    const { id, result } = await runTask(IMAGE, { fields: { initMediaKey: key, initMediaUrl: `${new URL(sim.api).origin}/media/${key}` } })
    assert.equal(result.success, true, JSON.stringify(result))
    const run = sdRuns().at(-1).argv
    const reference = run[run.indexOf('-r') + 1]
    assert.equal(reference, join(tmp, `sd-ref-${id}.jpeg`))
    assert.equal(existsSync(reference), false)
  })

  test('a 7-byte product fails with the not-PNG text and uploads nothing', async () => {
    knobs('fake-sd.json', { output_bytes: 7 })
    try {
      const { result, frame } = await runTask(IMAGE)
      assert.equal(result.success, false)
      assert.equal(result.errorMessage, 'sd-cli 产物非 PNG（7 字节，详见 sd-cpp.log）')
      assert.deepEqual(putsOf(frame.outputMediaKey), [])
    } finally {
      knobs('fake-sd.json', {})
    }
  })

  test('a 403 upload with an XML body fails with its status and 200 characters, and no signature reaches the log', async () => {
    await simControl(sim, '/media-uploads', { forbid: 1 })
    const { result, frame } = await runTask(IMAGE)
    const put = putsOf(frame.outputMediaKey)
    assert.equal(put.length, 1)
    assert.equal(put[0].status, 403)
    const xml = put[0].reply
    assert.ok(xml.length > 200)
    assert.equal(result.success, false)
    assert.equal(result.errorMessage, `产物上传失败: PUT ${frame.outputMediaUrl} 403 Forbidden ${xml.slice(0, 200)}`)
    const signatures = sim.record().filter((e) => e.kind === 'ws-out' && e.frame?.type === 'task')
      .map((e) => new URL(e.frame.outputMediaUrl ?? 'http://x/').searchParams.get('X-Sim-Signature')).filter(Boolean)
    const log = readFileSync(client.paths.log, 'utf8')
    assert.ok(signatures.length > 0)
    for (const s of signatures) assert.ok(!log.includes(s), 'a signature in the log')
    assert.match(log, /synthesis product uploaded: .*X-Sim-Signature=\*\*\*/)
  })

  test('task_cancel during an image run kills sd-cli, uploads nothing and removes the reference file', async () => {
    knobs('fake-sd.json', { sleep_ms: 30000 })
    try {
      const key = 'in/ref-2.png'
      await simControl(sim, '/media', { key, contentBase64: Buffer.from('\x89PNG fake').toString('base64'), contentType: 'image/png' })
      const started = Date.now()
      const { result, frame } = await runTask(IMAGE, {
        cancelRatio: 1, cancelAfterMs: 500, fields: { initMediaKey: key, initMediaUrl: `${new URL(sim.api).origin}/media/${key}` },
      })
      assert.equal(result.errorMessage, 'task cancelled')
      assert.ok(Date.now() - started < 10000)
      assert.deepEqual(putsOf(frame.outputMediaKey), [])
      const sdLeft = processesUnder(client.paths.home).filter((p) => p.argv[0].endsWith('/sd-cli'))
      assert.deepEqual(sdLeft, [])
    } finally {
      knobs('fake-sd.json', {})
    }
    assert.deepEqual(taskFiles().filter((f) => f.startsWith('sd-')), [], 'no sd-* file is left')
  })

  test('loading the speech model wrote its configuration file byte-exact', async () => {
    const status = await call(client, 'get_node_status')
    const row = status.loaded_engines.find((r) => r.model === SPEECH)
    const file = join(client.paths.roaming, 'engine', `audiocpp-server-${row.port}.json`)
    const text = readFileSync(file, 'utf8')
    const backend = JSON.parse(text).backend
    assert.ok(['cpu', 'cuda', 'vulkan', 'metal'].includes(backend))
    assert.equal(text, JSON.stringify({
      backend, host: '127.0.0.1',
      models: [{ family: 'cosyvoice3', id: SPEECH, mode: 'offline', path: join(modelsDir, 'sim-tts.gguf'), task: 'clon' }],
      port: row.port,
    }, null, 2))
    const argv = JSON.parse(readFileSync(join(logs, 'fake-audiocpp-argv.json'), 'utf8'))
    assert.deepEqual(argv.slice(1), ['--config', file, '--no-ui'])
  })

  test('a speech task in voice f1 uploads a WAV whose length is its durationSec', async () => {
    const { result, frame } = await runTask(SPEECH, { fields: { text: '今天的天气非常好，适合出门散步。', options: { voice: 'f1' } } })
    assert.equal(result.success, true, JSON.stringify(result))
    const [put] = putsOf(frame.outputMediaKey)
    assert.equal(put.headers['content-type'], 'audio/wav')
    const stored = await fetch(`${sim.control}/media/${frame.outputMediaKey}`).then(async (r) => Buffer.from(await r.arrayBuffer()))
    assert.equal(result.durationSec, wavSeconds(stored))
    assert.equal(result.durationSec, 4, 'sixteen characters at a quarter second each')
    const requests = readFileSync(join(logs, 'fake-audiocpp-requests.jsonl'), 'utf8').trim().split('\n').map((l) => JSON.parse(l))
    const body = JSON.parse(requests.at(-1).body)
    assert.equal(body.voice_ref, join(modelsDir, 'sim-tts-voice-f1.wav'))
    assert.equal(body.reference_text, '今天天气很好。\n')
  })

  test('an unknown voice fails with the voice-missing text; a voice added to the catalog works after the next registration', async () => {
    const missing = await runTask(SPEECH, { fields: { options: { voice: 'm2' } } })
    assert.equal(missing.result.errorMessage, '音色不存在: m2（当前音色 2 项；新登记音色稍等补差下载后自动可用，或重新下载模型）')
    assert.deepEqual(putsOf(missing.frame.outputMediaKey), [])

    await simControl(sim, '/catalog-files', {
      model: SPEECH,
      files: [{ role: 'voice_prompt:m2', filename: 'sim-tts-voice-m2.wav', wavSeconds: 1 }, { role: 'voice_transcript:m2', filename: 'sim-tts-voice-m2.txt', text: '再见。' }],
    })
    const registers = wsIn('register').length
    await simControl(sim, '/ws/close', { code: 1012, reason: 'restart' })
    await until(async () => ({ done: wsIn('register').length > registers && readFileSync(client.paths.log, 'utf8').includes('audiocpp 音色表热更新: 3 项'), value: null }),
      { timeoutMs: 30000, what: 'the voice refresh after the next registration' })
    await waitJoined(client, sim, SPEECH)
    const added = await runTask(SPEECH, { fields: { options: { voice: 'm2' } } })
    assert.equal(added.result.success, true, JSON.stringify(added.result))
  })

  test('task_cancel during speech synthesis uploads nothing', async () => {
    knobs('fake-audiocpp.json', { delay_ms: 1500 })
    try {
      const { result, frame } = await runTask(SPEECH, { cancelRatio: 1, cancelAfterMs: 300 })
      assert.equal(result.errorMessage, 'task cancelled')
      assert.deepEqual(putsOf(frame.outputMediaKey), [])
    } finally {
      knobs('fake-audiocpp.json', {})
    }
    assert.deepEqual(taskFiles().filter((f) => f.startsWith('sd-')), [], 'no sd-* file is left on any path')
  })
})
