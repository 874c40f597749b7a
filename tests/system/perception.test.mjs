// Perception tasks through the real client against the simulator's media and
// the fake engines its packages install: the OCR sidecar's interpreter, the
// fake crispasr and a multimodal llama-server (main + projector). The media
// intake's cap, refusals and memory, the engines' format rules, cancellation
// and time-out of a recognition run, and the self probes of both kinds.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir } from './lib/client.mjs'
import { writeKnobs } from './lib/fake-engine-files.mjs'
import { processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { pngGradient, wavTone } from '../../tools/platform-sim/lib/samples.mjs'
import { call, downloadModel, loadModel, simControl, until, waitJoined } from '../../tools/demo/road.mjs'

const fakes = ['llama-server', 'ocr-python3', 'crispasr'].map((n) => join(buildDir, 'tools/fake-engines', n))
const skip = fakes.every((f) => existsSync(f)) ? false : `fake engines not built in ${buildDir}/tools/fake-engines`
const OCR = 'sim-ocr'
const ASR = 'sim-asr'
const VISION = 'sim-vision-q4'
const CHAT = 'sim-chat-q4'
const MIB = 1024 * 1024

function vmRssKib(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'))
  return Number(line.split(/\s+/)[1])
}

describe('perception tasks', { skip }, () => {
  let sim
  let client
  let media
  let requestLog
  const probes = {}

  const logs = () => join(client.paths.roaming, 'logs')
  const tempDir = () => join(client.paths.home, '.cache', 'com.velmorastic.supply-client', 'tmp')
  const crispasrFiles = () => (existsSync(tempDir()) ? readdirSync(tempDir()).filter((n) => n.startsWith('crispasr-')) : [])
  const setKnobs = (file, knobs) => writeKnobs(join(logs(), file), knobs)
  const resultOf = (id) => sim.record().find((e) => e.kind === 'ws-in' && e.frame?.type === 'task_result' && e.frame.inferenceId === id)?.frame
  const ocrRequests = () => {
    const path = join(logs(), 'rapidocr.log')
    return existsSync(path) ? readFileSync(path, 'utf8').split('\n').filter((l) => l.startsWith('fake-ocr POST /ocr')).length : 0
  }
  const chatBodies = () => (existsSync(requestLog)
    ? readFileSync(requestLog, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .filter((r) => r.path === '/v1/chat/completions').map((r) => JSON.parse(r.body))
    : [])

  async function putMedia(key, bytes, contentType) {
    return simControl(sim, '/media', { key, contentBase64: bytes.toString('base64'), contentType })
  }

  // Sends one perception task and waits for its result.
  async function perceive(model, fields, { cancelAfterMs, timeoutMs = 60000 } = {}) {
    const sent = await simControl(sim, '/tasks', {
      count: 1, model, mode: 'perception', fields, cancelRatio: cancelAfterMs ? 1 : 0, cancelAfterMs: cancelAfterMs ?? 0,
    })
    const id = sent.inferenceIds[0]
    const started = Date.now()
    const result = await until(() => ({ done: !!resultOf(id), value: resultOf(id) }), { timeoutMs, what: `the result of ${id}` })
    return { ...result, elapsedMs: Date.now() - started }
  }

  before(async () => {
    const home = mkdtempSync(join(tmpdir(), 'velmorastic-perception-'))
    requestLog = join(home, 'fake-llama-requests.jsonl')
    // The engines inherit the client's environment.
    ;({ sim, client } = await startSimAndClient({
      settings: { remoteConfig: { heartbeat: { intervalSec: 300 } } },
      home,
      uiLineTimeoutMs: 60000,
      env: { FAKE_LLAMA_REQUEST_LOG: requestLog },
      login: true,
    }))
    for (const engineType of ['llama_cpp', 'rapidocr_onnx', 'crispasr_cpp']) await call(client, 'download_engine', { engineType })
    const catalog = await call(client, 'list_model_catalog')
    for (const name of [ASR, VISION, CHAT]) await downloadModel(client, name)
    for (const name of [OCR, ASR, VISION, CHAT]) {
      const mark = client.bridge.events.length
      await loadModel(client, catalog.find((m) => m.name === name))
      await waitJoined(client, sim, name)
      probes[name] = await until(() => {
        const e = client.bridge.events.slice(mark).find((x) => x.name === 'self-probe-finished' && x.payload.model === name)
        return { done: !!e, value: e?.payload }
      }, { timeoutMs: 30000, what: `the self probe of ${name}` })
    }
    media = {
      png: pngGradient(),
      wav2: wavTone(2),
    }
    await putMedia('in/page.png', media.png, 'image/png')
    await putMedia('in/speech.wav', media.wav2, 'audio/wav')
  })
  after(async () => {
    await client?.stop()
    await sim?.close()
    if (client) rmSync(client.paths.home, { recursive: true, force: true })
  })

  const url = (key) => `${sim.origin}/media/${key}`

  test('loading the OCR and speech models runs their self probes against the fakes', () => {
    assert.equal(probes[OCR].ok, true, JSON.stringify(probes[OCR]))
    assert.equal(probes[ASR].ok, true, JSON.stringify(probes[ASR]))
    assert.equal(probes[OCR].tokPerSec, 0)
  })

  test('an image on the OCR model gives the lines of the fake joined by a line feed', async () => {
    const r = await perceive(OCR, { inputMediaUrl: url('in/page.png'), inputFormat: 'image/png', options: {} })
    assert.equal(r.success, true, r.errorMessage)
    assert.equal(r.content, `PNG 64x64\n${media.png.length} bytes`)
    assert.equal(r.durationSec, undefined)
  })

  test('the same image on the multimodal llama model reaches the fake as an image_url data URL', async () => {
    const before = chatBodies().length
    const r = await perceive(VISION, {
      inputMediaUrl: url('in/page.png'), inputFormat: 'PNG', options: { prompt: '图里写了什么？', system: '', maxTokens: '64' },
    })
    assert.equal(r.success, true, r.errorMessage)
    assert.ok(r.content.length > 0)
    const body = chatBodies().slice(before).at(-1)
    assert.deepEqual(Object.keys(body), ['max_tokens', 'messages', 'model', 'stream', 'temperature'])
    assert.equal(body.max_tokens, 64)
    assert.equal(body.stream, true)
    assert.deepEqual(body.messages, [
      { content: '', role: 'system' },
      {
        content: [
          { image_url: { url: `data:image/png;base64,${media.png.toString('base64')}` }, type: 'image_url' },
          { text: '图里写了什么？', type: 'text' },
        ],
        role: 'user',
      },
    ])
  })

  test('formats an engine cannot read are refused with its own text', async () => {
    const before = ocrRequests()
    const onOcr = await perceive(OCR, { inputMediaUrl: url('in/speech.wav'), inputFormat: 'audio/wav', options: {} })
    assert.equal(onOcr.success, false)
    assert.equal(onOcr.errorMessage, 'RapidOCR 仅支持图片输入，收到: audio/wav')
    assert.equal(ocrRequests(), before)
    const onLlama = await perceive(VISION, { inputMediaUrl: url('in/speech.wav'), inputFormat: 'ogg', options: { prompt: 'x' } })
    assert.equal(onLlama.errorMessage, '不支持的感知输入格式: ogg')
  })

  test('image and audio parts of a chat task fail before a text-only engine, which is not counted sick; with a projector they reach it', async () => {
    const llamaPid = (model) => processesUnder(client.paths.home).find((p) => p.argv.some((a) => a.endsWith(`/${model}.gguf`)))?.pid
    const chat = async (model, part) => {
      const messages = [{ role: 'user', content: [{ type: 'text', text: '这里面是什么？' }, part] }]
      const sent = await simControl(sim, '/tasks', { count: 1, model, mode: 'chat', fields: { messages } })
      const id = sent.inferenceIds[0]
      return until(() => ({ done: !!resultOf(id), value: resultOf(id) }), { timeoutMs: 30000, what: `the result of ${id}` })
    }
    const parts = {
      图像: { type: 'image_url', image_url: { url: `data:image/png;base64,${media.png.toString('base64')}` } },
      音频: { type: 'input_audio', input_audio: { data: media.wav2.toString('base64'), format: 'wav' } },
    }
    const pid = llamaPid(CHAT)
    assert.ok(pid, 'the text-only engine runs')
    const logStart = readFileSync(client.paths.log, 'utf8').length
    const requestsBefore = chatBodies().length
    // Three of each: as many as trip the breaker of an engine that fails them.
    for (const [what, part] of Object.entries(parts)) {
      for (let i = 0; i < 3; i++) {
        const r = await chat(CHAT, part)
        assert.equal(r.success, false)
        assert.equal(r.errorMessage, `TASK 解析失败: messages[0].content[1]: 模型 ${CHAT} 不支持${what}输入（未加载投影文件）`)
      }
    }
    assert.equal(chatBodies().length, requestsBefore, 'no request reached an engine')
    const logged = readFileSync(client.paths.log, 'utf8').slice(logStart)
    assert.doesNotMatch(logged, /engine failure counted|触发熔断重启|熔断/)
    const text = await chat(CHAT, { type: 'text', text: '你好' })
    assert.equal(text.success, true, text.errorMessage)
    assert.equal(llamaPid(CHAT), pid, 'the same engine process')

    for (const part of Object.values(parts)) {
      const before = chatBodies().length
      const r = await chat(VISION, part)
      assert.equal(r.success, true, r.errorMessage)
      const bodies = chatBodies().slice(before)
      assert.equal(bodies.length, 1)
      assert.deepEqual(bodies[0].messages[0].content[1], part)
    }
  })

  test('a 2 s WAV on the speech model returns the fake\'s JSON with durationSec 2 and leaves no file', async () => {
    const r = await perceive(ASR, { inputMediaUrl: url('in/speech.wav'), inputFormat: 'audio/wav', options: {} })
    assert.equal(r.success, true, r.errorMessage)
    assert.equal(r.durationSec, 2)
    const transcript = JSON.parse(r.content)
    assert.equal(transcript.duration, 2)
    const argv = JSON.parse(readFileSync(join(logs(), 'fake-crispasr-argv.json'), 'utf8'))
    const models = JSON.parse(readFileSync(client.paths.config, 'utf8')).modelsDir || join(client.paths.local, 'models')
    const id = r.inferenceId
    assert.deepEqual(argv.slice(1), [
      '--backend', 'cpu', '--chunk-seconds', '30', '--max-new-tokens', '256',
      '--titanet-model', join(models, 'sim-asr-titanet.gguf'), '-m', join(models, 'sim-asr.gguf'),
      '-f', join(tempDir(), `crispasr-${id}.wav`), '-oj', '-of', join(tempDir(), `crispasr-out-${id}`),
    ])
    assert.deepEqual(crispasrFiles(), [])
  })

  test('the media cap refuses a body one byte over it at once, with flat memory', async () => {
    const cap = 30 * MIB
    await simControl(sim, '/media/generated', { key: 'in/over.png', size: cap + 1, contentType: 'image/png' })
    const over = await perceive(OCR, { inputMediaUrl: url('in/over.png'), inputFormat: 'png', options: {} })
    assert.equal(over.errorMessage, `感知输入超过 30MB 上限（当前 ${cap + 1} 字节）`)

    await simControl(sim, '/media/generated', { key: 'in/over-chunked.png', size: cap + 1, contentType: 'image/png', chunked: true })
    const chunked = await perceive(OCR, { inputMediaUrl: url('in/over-chunked.png'), inputFormat: 'png', options: {} })
    assert.match(chunked.errorMessage, /^感知输入超过 30MB 上限（当前 \d+ 字节）$/)

    const huge = 2 * 1024 * MIB
    await simControl(sim, '/media/generated', { key: 'in/huge.png', size: huge, contentType: 'image/png' })
    const rssBefore = vmRssKib(client.pid)
    const big = await perceive(OCR, { inputMediaUrl: url('in/huge.png'), inputFormat: 'png', options: {} })
    const grown = vmRssKib(client.pid) - rssBefore
    assert.equal(big.errorMessage, `感知输入超过 30MB 上限（当前 ${huge} 字节）`)
    assert.ok(grown < 8 * 1024, `RSS grew by ${grown} KiB`)
    const { sent } = await simControl(sim, '/media/generated/in/huge.png')
    assert.ok(sent < 64 * MIB, `the simulator sent ${sent} bytes of the 2 GiB body`)
  })

  test('a missing medium, an empty body and a file URL fail before any engine call', async () => {
    await putMedia('in/empty.png', Buffer.alloc(0), 'image/png')
    const before = ocrRequests()
    const missing = await perceive(OCR, { inputMediaUrl: url('in/none.png'), inputFormat: 'png', options: {} })
    assert.equal(missing.errorMessage, '拉取输入媒体失败: HTTP status 404 Not Found')
    const empty = await perceive(OCR, { inputMediaUrl: url('in/empty.png'), inputFormat: 'png', options: {} })
    assert.equal(empty.success, false)
    assert.equal(empty.errorMessage, '拉取输入媒体失败: 媒体内容为空（0 字节）')
    const file = await perceive(OCR, { inputMediaUrl: 'file:///etc/passwd', inputFormat: 'png', options: {} })
    assert.match(file.errorMessage, /^拉取输入媒体失败: /)
    assert.equal(ocrRequests(), before)
  })

  test('task_cancel during a long recognition ends it within one tick and leaves nothing', async () => {
    setKnobs('fake-crispasr.json', { sleep_ms: 60000 })
    try {
      const r = await perceive(ASR, { inputMediaUrl: url('in/speech.wav'), inputFormat: 'wav', options: {} }, { cancelAfterMs: 1000 })
      assert.equal(r.errorMessage, 'task cancelled')
      assert.ok(r.elapsedMs < 1000 + 5000 + 2000, `took ${r.elapsedMs} ms`)
      assert.deepEqual(processesUnder(client.paths.home).filter((p) => p.exe.endsWith('/crispasr')), [])
      assert.deepEqual(crispasrFiles(), [])

      const timed = await perceive(ASR, { inputMediaUrl: url('in/speech.wav'), inputFormat: 'wav', options: { timeoutSec: '1' } })
      assert.equal(timed.errorMessage, 'crispasr 推理超时（>1s，已终止子进程）')
      assert.deepEqual(processesUnder(client.paths.home).filter((p) => p.exe.endsWith('/crispasr')), [])
      assert.deepEqual(crispasrFiles(), [])
    } finally {
      setKnobs('fake-crispasr.json', {})
    }
  })

  test('fakes that answer garbage fail the self probes', async () => {
    const catalog = await call(client, 'list_model_catalog')
    setKnobs('fake-ocr.json', { reply_raw: 'OK' })
    setKnobs('fake-crispasr.json', { garbage: true })
    for (const name of [OCR, ASR]) {
      await call(client, 'unload_model', { modelName: name })
      const mark = client.bridge.events.length
      await loadModel(client, catalog.find((m) => m.name === name))
      const probe = await until(() => {
        const e = client.bridge.events.slice(mark).find((x) => x.name === 'self-probe-finished' && x.payload.model === name)
        return { done: !!e, value: e?.payload }
      }, { timeoutMs: 30000, what: `the self probe of ${name}` })
      assert.equal(probe.ok, false, name)
    }
    const log = readFileSync(client.paths.log, 'utf8')
    assert.match(log, /rapidocr 响应形状异常: OK/)
    assert.match(log, /crispasr 探测输出非 JSON: /)
  })
})
