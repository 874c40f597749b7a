// Loading a model through the real client against the simulator, with the
// fake llama-server that the client's own download_engine installs: the
// refusals that come before any work, the engine sized from the GGUF header,
// the GPU record and the platform's profile, the node that the first load
// brings up, later loads on the live node, the self probe that keeps a silent
// engine out of the pool, the VRAM precheck and two loads of one model at once.
//
// The GPU record comes from a stand-in nvidia-smi first on the client's PATH;
// it reads its answer from gpu.csv beside it (no file: no NVIDIA GPU) and
// notes every call in nvidia-smi.calls, which shows when the client detects
// the GPU.
import { describe, test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { llamaKnobsFile, setLlamaKnobs } from './lib/fake-engine-files.mjs'
import { gpuStub } from './lib/gpu-stub.mjs'
import { processesUnder } from './lib/processes.mjs'
import { startSimAndClient } from './lib/sim-client.mjs'
import { startSimulator } from '../../tools/platform-sim/sim.mjs'
import { MODELS } from '../../tools/platform-sim/lib/catalog.mjs'
import { ggufHeader } from '../../tools/platform-sim/lib/gguf.mjs'
import {
  CHAT_MODEL, LLAMA_ENGINE, call, downloadModel, installEngine, loadModel, simControl, smsLogin, until, waitJoined,
} from '../../tools/demo/road.mjs'

const BENCH_MODEL = 'sim-bench-1g'
// Has a launch configuration on the platform but no catalog row.
const GONE_MODEL = 'sim-gone'
const TEXTS = {
  noNodeToken: '未登录，无 Node Token',
  unknownEngine: (type) => `未知引擎类型: ${type}`,
  alreadyLoaded: '模型已加载，请先卸载',
  engineMissing: 'llama.cpp 引擎运行时未安装，请先在设置页安装',
  notInCatalog: '该模型已不在平台目录中（可能已下架），请刷新模型列表',
}
// Memory is the binding limit at this share of the free VRAM.
const IDLE_VRAM_RATIO = 0.01
const GPU_FOR_LOADS = { name: 'NVIDIA Sim RTX', totalMb: 24000, freeMb: 22000 }
const MIB = 1024 * 1024

const catalogModel = (name) => MODELS.find((m) => m.modelName === name)

// The expected engine size, by the platform's rule: how many per-request KV
// caches fit into the mode's share of the free VRAM, against how many streams
// the single-stream rate serves at the target rate, both capped by the mode.
function expectedLlamaPlan({ arch, modelBytes, freeMb, overheadMb, ctxPerRequest, profile, targetRate, seed }) {
  const modelMb = Math.floor(modelBytes / MIB)
  const free = Math.max(0, Math.max(0, freeMb - modelMb) - overheadMb)
  const headWidth = Math.floor(arch.embeddingLength / (arch.headCount || 1))
  const kvPerToken = headWidth * arch.blockCount * arch.headCountKv * 4
  let nMemory = 1
  if (ctxPerRequest > 0 && kvPerToken > 0) {
    const budget = Math.trunc(free * profile.vramRatio * 1024 * 1024)
    nMemory = Math.max(1, Math.floor(budget / (kvPerToken * ctxPerRequest)))
  }
  const nCompute = Math.max(1, Math.floor(seed * profile.bandwidthGain / targetRate))
  const cap = Math.max(profile.modeCap, 1)
  const np = Math.max(1, Math.min(nMemory, cap))
  const gate = Math.min(Math.max(1, Math.min(nMemory, nCompute)), cap)
  return { np, gate, nMemory, nCompute, ctxSize: np * ctxPerRequest }
}

const wsFrames = (sim, kind, type) => sim.record().filter((e) => e.kind === kind && e.frame?.type === type)
const httpCount = (sim) => sim.record().filter((e) => e.kind === 'http').length
const modelStatusSince = (sim, cursor, model, status) => sim.record().slice(cursor)
  .filter((e) => e.kind === 'ws-in' && e.frame?.type === 'model_status' && e.frame.model === model && e.frame.status === status)
const eventsSince = (client, mark, name) => client.bridge.events.slice(mark).filter((e) => e.name === name).map((e) => e.payload)

async function refusal(client, args) {
  const answer = await client.invoke('load_model', args)
  assert.equal(answer.ok, false, `load_model ${JSON.stringify(args)} answered ${JSON.stringify(answer.value)}`)
  return typeof answer.value === 'string' ? answer.value : answer.value?.message
}

const loadArgs = (modelName, engineType = LLAMA_ENGINE) =>
  ({ modelName, modelFiles: [{ filename: `${modelName}.gguf`, role: 'main' }], engineType })

// The bench model's header, the rest left sparse: enough for the sizing and
// for the fake, without downloading a gigabyte. At the catalog's size, as a
// file of another size is not taken as downloaded.
function placeHeaderOnlyModel(modelsDir, name) {
  const file = catalogModel(name).files.find((f) => f.role === 'main')
  const path = join(modelsDir, file.filename)
  writeFileSync(path, ggufHeader({ name: file.filename, ...file.gguf }))
  truncateSync(path, file.gguf.size)
}

async function startWithGpu(sim, gpu) {
  const root = mkdtempSync(join(tmpdir(), 'velmorastic-load-'))
  const stub = gpuStub(root)
  stub.setGpu(gpu)
  const home = join(root, 'home')
  mkdirSync(home)
  const { client } = await startSimAndClient({
    sim, home, timeScale: 0.05, uiLineTimeoutMs: 60000, env: { PATH: `${stub.bin}:${process.env.PATH}` },
  })
  const stop = async () => {
    await client.stop()
    rmSync(root, { recursive: true, force: true })
  }
  return { client, stub, stop }
}

function clientLog(client) {
  return readFileSync(client.paths.log, 'utf8')
}

// The last lines the engines wrote, for a process count that is off.
function engineLogTail(client) {
  const path = join(client.paths.roaming, 'logs', 'llama-server.log')
  return existsSync(path) ? readFileSync(path, 'utf8').split('\n').slice(-15).join('\n') : '(no engine log)'
}

// A step that failed says what the client logged about the probe and the
// connection, which is where a slow machine shows.
async function explained(client, promise) {
  try {
    return await promise
  } catch (e) {
    const lines = clientLog(client).split('\n').filter((l) => /self probe|REGISTER|register|WS|ws /.test(l)).slice(-20)
    e.message += `\nclient log:\n${lines.join('\n')}`
    throw e
  }
}

describe('model load and node join', () => {
  let sim

  before(async () => {
    sim = await startSimulator({ port: 0 })
    await simControl(sim, '/settings', {
      concurrencyProfile: { idle: { vramRatio: IDLE_VRAM_RATIO } },
      // Periodic heartbeats far apart, so one that follows a load is the load's own.
      remoteConfig: { heartbeat: { intervalSec: 300 } },
      launchConfig: { [GONE_MODEL]: { ctxPerRequest: 2048, productCode: 'chat', tIdle: 20.0, tFull: 10.0 } },
    })
  })
  after(async () => {
    await sim?.close()
  })

  describe('one node from its first load on', () => {
    let stopClient
    let client
    let stub
    let modelsDir
    let joined = false

    before(async () => {
      ;({ client, stub, stop: stopClient } = await startWithGpu(sim, GPU_FOR_LOADS))
      // The start-up detection is done before the refusals are watched.
      await until(() => ({ done: /启动 GPU 检测/.test(clientLog(client)), value: stub.queries() }),
        { timeoutMs: 30000, what: 'the start-up GPU detection' })
    })
    after(async () => {
      await stopClient?.()
    })

    test('the checks before the load refuse in order, before any GPU detection or request', async () => {
      const queries = stub.queries()
      const requests = httpCount(sim)
      assert.equal(await refusal(client, loadArgs(CHAT_MODEL)), TEXTS.noNodeToken)
      assert.equal(await refusal(client, loadArgs(CHAT_MODEL, 'LLAMA_CPP')), TEXTS.noNodeToken, 'the node token comes first')
      assert.equal(httpCount(sim), requests, 'a refusal sends no request')

      await smsLogin(client)
      const afterLogin = httpCount(sim)
      assert.equal(await refusal(client, loadArgs(CHAT_MODEL, 'LLAMA_CPP')), TEXTS.unknownEngine('LLAMA_CPP'))
      assert.equal(await refusal(client, loadArgs(CHAT_MODEL, 'whisper')), TEXTS.unknownEngine('whisper'))
      assert.equal(httpCount(sim), afterLogin, 'a refusal sends no request')
      assert.equal(stub.queries(), queries, 'a refusal detects no GPU')
    })

    test('a catalog file name that leaves the models folder refuses the load before any work', async () => {
      const unsafe = (name) => `模型文件名不合法（只能是模型目录中的文件名）: "${name}"`
      const rows = [
        { engineType: 'llama_cpp', bad: '../outside', files: [['main', 'sim-dec.gguf'], ['head', '../outside'], ['tokenizer', 'tok.json']] },
        { engineType: 'sd_cpp', bad: '/etc/passwd', files: [['main', 'sim-image.gguf'], ['vae', '/etc/passwd'], ['text_encoder', 'te.gguf']] },
        { engineType: 'crispasr_cpp', bad: 'sub/outside', files: [['main', 'sim-asr.gguf'], ['speaker_embed', 'sub/outside']] },
        { engineType: 'audio_cpp', bad: '..', files: [['main', 'sim-tts.gguf'], ['voice_prompt', '..'], ['voice_transcript', 'v.txt']] },
        { engineType: 'llama_cpp', bad: 'a\\0b', files: [['main', 'a\0b']] },
      ]
      const queries = stub.queries()
      const requests = httpCount(sim)
      for (const { engineType, bad, files } of rows) {
        const modelFiles = files.map(([role, filename]) => ({ role, filename }))
        assert.equal(await refusal(client, { modelName: 'sim-outside', modelFiles, engineType }), unsafe(bad), engineType)
      }
      assert.equal(httpCount(sim), requests, 'a refusal sends no request')
      assert.equal(stub.queries(), queries, 'a refusal detects no GPU')
      assert.deepEqual(processesUnder(client.paths.home), [], 'no engine was started')
    })

    test('a model without its engine or without its catalog row gets the sizing texts', async () => {
      // The engine program is looked for first, even for a model the catalog lacks.
      assert.equal(await refusal(client, loadArgs(GONE_MODEL)), TEXTS.engineMissing)
      assert.equal(await refusal(client, loadArgs(CHAT_MODEL)), TEXTS.engineMissing)
      await installEngine(client)
      await call(client, 'list_model_catalog')
      assert.equal(await refusal(client, loadArgs(GONE_MODEL)), TEXTS.notInCatalog)
      assert.deepEqual(processesUnder(client.paths.home), [], 'no engine was started')
    })

    test('load_model starts the engine sized by the header, the GPU and the profile, and brings the node up', async () => {
      const { path: modelPath, row } = await downloadModel(client, CHAT_MODEL)
      modelsDir = dirname(modelPath)
      const mark = client.bridge.events.length
      const queries = stub.queries()
      assert.equal(await loadModel(client, row), null)
      assert.ok(stub.queries() > queries, 'the load detects the GPU afresh')

      const model = catalogModel(CHAT_MODEL)
      const launch = model.launch
      const profile = (await simControl(sim, '/settings')).concurrencyProfile
      const expected = expectedLlamaPlan({
        arch: model.files[0].gguf,
        modelBytes: statSync(modelPath).size,
        freeMb: GPU_FOR_LOADS.freeMb,
        overheadMb: profile.vramOverheadMb,
        ctxPerRequest: launch.ctxPerRequest,
        profile: profile.idle,
        targetRate: launch.tIdle,
        seed: model.fit.singleStreamTokS,
      })
      // Guards the fixture: with these numbers memory and compute both bound.
      assert.ok(expected.np > 1 && expected.gate > 1 && expected.gate < expected.np, JSON.stringify(expected))

      const logged = [...clientLog(client).matchAll(/llama 并发参数: -np (\d+) gate=(\d+) \(n_memory=(\d+) n_compute_static=(\d+)/g)].at(-1)
      assert.ok(logged, 'the sizing log line is written')
      assert.deepEqual(logged.slice(1).map(Number), [expected.np, expected.gate, expected.nMemory, expected.nCompute])

      const argv = JSON.parse(readFileSync(join(client.paths.roaming, 'logs', 'fake-llama-argv.json'), 'utf8'))
      const flag = (name) => argv[argv.indexOf(name) + 1]
      assert.equal(flag('-m'), modelPath)
      assert.equal(flag('-np'), String(expected.np))
      assert.equal(flag('--ctx-size'), String(expected.ctxSize))
      assert.equal(flag('-ngl'), '99', 'a CUDA GPU takes every layer')

      await explained(client, waitJoined(client, sim, CHAT_MODEL))
      const said = sim.record().filter((e) => e.kind === 'ws-in' || e.kind === 'ws-out')
      const register = said.findIndex((e) => e.kind === 'ws-in' && e.frame?.type === 'register')
      const ack = said.findIndex((e) => e.kind === 'ws-out' && e.frame?.type === 'register_ack' && e.frame.success === true)
      const loaded = said.findIndex((e) => e.kind === 'ws-in' && e.frame?.type === 'model_status' &&
        e.frame.model === CHAT_MODEL && e.frame.status === 'loaded')
      assert.ok(register >= 0 && register < ack && ack < loaded, `register ${register}, ack ${ack}, loaded ${loaded}`)
      const registered = said[register].frame
      assert.deepEqual(registered.models, { [CHAT_MODEL]: expected.gate })
      assert.equal(registered.selfProbe?.ok, true, JSON.stringify(registered.selfProbe))

      const statuses = eventsSince(client, mark, 'model-status-changed').filter((p) => p.model === CHAT_MODEL).map((p) => p.status)
      assert.deepEqual(statuses, ['starting', 'loaded'])
      assert.equal(eventsSince(client, mark, 'llama-status-changed')[0]?.status, 'starting')
      const probes = eventsSince(client, mark, 'self-probe-finished')
      assert.deepEqual(probes.map((p) => [p.model, p.ok]), [[CHAT_MODEL, true]])
      joined = true
    })

    test('a loaded model is refused before any GPU detection or request', async (t) => {
      if (!joined) return t.skip('the node did not join')
      const queries = stub.queries()
      const requests = httpCount(sim)
      const mark = client.bridge.events.length
      assert.equal(await refusal(client, loadArgs(CHAT_MODEL)), TEXTS.alreadyLoaded)
      assert.equal(stub.queries(), queries)
      assert.equal(httpCount(sim), requests)
      assert.deepEqual(eventsSince(client, mark, 'model-status-changed'), [])
      assert.equal(processesUnder(client.paths.home).length, 1, engineLogTail(client))
    })

    test('the VRAM precheck refuses a model the free memory cannot hold and reports it to the platform', async (t) => {
      if (!joined) return t.skip('the node did not join')
      placeHeaderOnlyModel(modelsDir, BENCH_MODEL)
      await simControl(sim, '/catalog', { [BENCH_MODEL]: { minVramMb: 8192 } })
      await call(client, 'list_model_catalog')
      stub.setGpu({ name: 'NVIDIA Sim RTX', totalMb: 12000, freeMb: 6000 })
      try {
        const mark = client.bridge.events.length
        const reportsBefore = wsFrames(sim, 'ws-in', 'client_report').length
        // The loaded chat model counts 1024 MB plus the margin of 1024: the
        // rest of the used memory is other programs'.
        assert.equal(await refusal(client, loadArgs(BENCH_MODEL)),
          '显存不足，无法加载 sim-bench-1g：剩余 5.9 GB，本模型约需 8.0 GB。\n' +
          '已加载模型合计约 1.0 GB，其余显存被其他程序（游戏、视频软件等）占用——请关闭后重试，或重启电脑释放显存。')
        const report = await until(() => {
          const reports = wsFrames(sim, 'ws-in', 'client_report').slice(reportsBefore)
          return { done: reports.length > 0, value: reports.map((e) => e.frame) }
        }, { timeoutMs: 10000, what: 'the vram_precheck_blocked report' })
        assert.equal(report.length, 1)
        assert.equal(report[0].kind, 'vram_precheck_blocked')
        assert.deepEqual(report[0].payload, {
          availableMb: 6000,
          kind: 'external',
          loaded: `${CHAT_MODEL}:1024`,
          message: '显存预检拦截 sim-bench-1g（需 8.0 GB / 剩 5.9 GB，外部程序占用）',
          model: BENCH_MODEL,
          requiredMb: 8192,
          vramTotalMb: 12000,
        })
        assert.deepEqual(eventsSince(client, mark, 'model-status-changed'), [], 'nothing was started')
        const launchConfigAsked = sim.record().some((e) => e.kind === 'http' && e.path === '/vmx/supplier-client/model-launch-config' &&
          e.query.model === BENCH_MODEL)
        assert.equal(launchConfigAsked, false)
      } finally {
        stub.setGpu(GPU_FOR_LOADS)
      }
    })

    test('a model whose self probe sees only [DONE] is not reported loaded', async (t) => {
      if (!joined) return t.skip('the node did not join')
      setLlamaKnobs(client.paths, { done_only: true })
      try {
        const cursor = sim.record().length
        const mark = client.bridge.events.length
        assert.equal(await call(client, 'load_model', loadArgs(BENCH_MODEL)), null)
        const probes = eventsSince(client, mark, 'self-probe-finished')
        assert.deepEqual(probes.map((p) => [p.model, p.ok, p.tokPerSec]), [[BENCH_MODEL, false, 0]])
        const heartbeat = await until(() => {
          const beats = sim.record().slice(cursor).filter((e) => e.kind === 'ws-in' && e.frame?.type === 'heartbeat')
          return { done: beats.length > 0, value: beats.length }
        }, { timeoutMs: 10000, what: 'the heartbeat after the load' })
        assert.ok(heartbeat >= 1)
        // The heartbeat follows the decision not to report, so nothing can come later.
        assert.deepEqual(modelStatusSince(sim, cursor, BENCH_MODEL, 'loaded'), [])
      } finally {
        rmSync(llamaKnobsFile(client.paths), { force: true })
      }
      assert.equal(await call(client, 'unload_model', { modelName: BENCH_MODEL }), null)
    })

    test('a second model loaded on the live node is reported loaded with a heartbeat at once', async (t) => {
      if (!joined) return t.skip('the node did not join')
      const registers = wsFrames(sim, 'ws-in', 'register').length
      const cursor = sim.record().length
      const mark = client.bridge.events.length
      assert.equal(await call(client, 'load_model', loadArgs(BENCH_MODEL)), null)
      assert.deepEqual(eventsSince(client, mark, 'self-probe-finished').map((p) => [p.model, p.ok]), [[BENCH_MODEL, true]])

      const after = await until(() => {
        const said = sim.record().slice(cursor).filter((e) => e.kind === 'ws-in' && e.frame)
        const loaded = said.findIndex((e) => e.frame.type === 'model_status' && e.frame.model === BENCH_MODEL && e.frame.status === 'loaded')
        const beat = said.findIndex((e, i) => i > loaded && e.frame.type === 'heartbeat')
        return { done: loaded >= 0 && beat > loaded, value: { loaded: said[loaded], beat: said[beat] } }
      }, { timeoutMs: 10000, what: 'model_status loaded and a heartbeat after it' })
      assert.ok(after.beat.t - after.loaded.t < 2000, `the heartbeat came ${after.beat.t - after.loaded.t} ms later`)
      assert.ok(BENCH_MODEL in after.beat.frame.models, JSON.stringify(after.beat.frame))
      assert.equal(wsFrames(sim, 'ws-in', 'register').length, registers, 'the live connection is kept')
      assert.equal(processesUnder(client.paths.home).length, 2, engineLogTail(client))
    })
  })

  describe('two loads of one model at once', () => {
    let client

    before(async () => {
      ;({ client } = await startSimAndClient({ sim, timeScale: 0.05, uiLineTimeoutMs: 60000 }))
    })
    after(async () => {
      await client?.stop()
    })

    test('one load wins, the other is refused, and one engine runs', async () => {
      await smsLogin(client, '13800138011')
      await installEngine(client)
      const { row } = await downloadModel(client, CHAT_MODEL)
      const answers = await Promise.all([client.invoke('load_model', loadArgs(CHAT_MODEL)), client.invoke('load_model', loadArgs(CHAT_MODEL))])
      const won = answers.filter((a) => a.ok)
      const refused = answers.filter((a) => !a.ok).map((a) => (typeof a.value === 'string' ? a.value : a.value?.message))
      assert.equal(won.length, 1, JSON.stringify(answers))
      assert.deepEqual(refused, [TEXTS.alreadyLoaded])
      await explained(client, waitJoined(client, sim, row.name))
      assert.equal(processesUnder(client.paths.home).length, 1, engineLogTail(client))
    })
  })
})
