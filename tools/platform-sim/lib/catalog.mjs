// The model catalog, the model files behind it and each model's launch
// configuration. One small llama chat model to download, a 1 GiB one for
// benchmarks, a multimodal llama model (main + projector), and one model per
// other engine kind.

import { ok, fail, CODE_NOT_FOUND } from './http.mjs';
import { bufferBlob } from './blob.mjs';
import { ggufBlob } from './gguf.mjs';
import { wavTone } from './samples.mjs';
import { mergePatch } from './merge.mjs';

const MIB = 1024 * 1024;

const tokenPrice = (productCode, input, output) => ({
  productCode, billingUnit: 'token', billingUnitDisplayName: '千 token', inputPrice: input, outputPrice: output,
});
const unitPrice = (productCode, billingUnit, display, price) => ({
  productCode, billingUnit, billingUnitDisplayName: display, inputPrice: price, outputPrice: 0.0,
});
const fitOk = (tokS) => ({ verdict: 'ok', singleStreamTokS: tokS, reasonUser: '本机可以运行该模型', reasonTech: 'fits in memory' });

// `gguf` files are generated model files; `bytes` files are fixed content.
export const MODELS = [
  {
    modelName: 'sim-chat-q4', description: '模拟对话模型（小，供测试与演示）', productCode: 'chat', engineType: 'llama_cpp', needsDownload: true, minVramMb: 1024,
    files: [{ role: 'main', filename: 'sim-chat-q4.gguf', gguf: { size: 6 * MIB, blockCount: 8, embeddingLength: 512, headCount: 8, headCountKv: 4 } }],
    prices: [tokenPrice('chat', 0.1, 0.5)], fit: fitOk(40.0),
    launch: { ctxPerRequest: 2048, productCode: 'chat', tIdle: 20.0, tFull: 10.0, inferenceTimeoutSec: 120 },
  },
  {
    modelName: 'sim-bench-1g', description: '模拟对话模型（1 GiB，供基准测试）', productCode: 'chat', engineType: 'llama_cpp', needsDownload: true, minVramMb: 2048,
    files: [{ role: 'main', filename: 'sim-bench-1g.gguf', gguf: { size: 1024 * MIB, blockCount: 32, embeddingLength: 4096, headCount: 32, headCountKv: 8 } }],
    prices: [tokenPrice('chat', 0.1, 0.5)], fit: fitOk(20.0),
    launch: { ctxPerRequest: 4096, productCode: 'chat', tIdle: 20.0, tFull: 10.0, inferenceTimeoutSec: 120 },
  },
  {
    modelName: 'sim-vision-q4', description: '模拟多模态模型（图像与音频输入）', productCode: 'chat', engineType: 'llama_cpp', needsDownload: true, minVramMb: 1024,
    files: [
      { role: 'main', filename: 'sim-vision-q4.gguf', gguf: { size: 6 * MIB, blockCount: 8, embeddingLength: 512, headCount: 8, headCountKv: 4 } },
      { role: 'projector', filename: 'sim-vision-mmproj.gguf', gguf: { arch: 'clip', size: 2 * MIB, blockCount: 4, embeddingLength: 256, headCount: 4, tokenCount: 10 } },
    ],
    prices: [tokenPrice('chat', 0.1, 0.5)], fit: fitOk(30.0),
    launch: { ctxPerRequest: 4096, productCode: 'chat', tIdle: 20.0, tFull: 10.0, perceptionMediaMaxMb: 30, inferenceTimeoutSec: 120 },
  },
  {
    modelName: 'sim-tts', description: '模拟语音合成模型', productCode: 'tts', engineType: 'audio_cpp', needsDownload: true,
    files: [
      { role: 'main', filename: 'sim-tts.gguf', gguf: { arch: 'audiocpp', size: 1 * MIB, blockCount: 4, embeddingLength: 256, headCount: 4, tokenCount: 1000 } },
      { role: 'voice_prompt', filename: 'sim-tts-voice-default.wav', bytes: () => wavTone(1), contentType: 'audio/wav' },
      { role: 'voice_transcript', filename: 'sim-tts-voice-default.txt', bytes: () => Buffer.from('你好，欢迎使用模拟语音。'), contentType: 'text/plain; charset=utf-8' },
      { role: 'voice_prompt:f1', filename: 'sim-tts-voice-f1.wav', bytes: () => wavTone(1, 16000, 330), contentType: 'audio/wav' },
      { role: 'voice_transcript:f1', filename: 'sim-tts-voice-f1.txt', bytes: () => Buffer.from('今天天气很好。\n'), contentType: 'text/plain; charset=utf-8' },
    ],
    prices: [unitPrice('tts', 'char', '千字符', 0.2)], fit: fitOk(60.0),
    launch: { ctxPerRequest: 2048, productCode: 'tts', tIdle: 60.0, tFull: 30.0, textChunkSize: 300, inferenceTimeoutSec: 120 },
  },
  {
    modelName: 'sim-ocr', description: '模拟文字识别（随引擎包提供）', productCode: 'ocr', engineType: 'rapidocr_onnx', needsDownload: false,
    files: [],
    prices: [unitPrice('ocr', 'image', '张', 0.01)], fit: fitOk(60.0),
    launch: { ctxPerRequest: 2048, productCode: 'ocr', tIdle: 60.0, tFull: 30.0, rapidocrWorkers: 2, perceptionMediaMaxMb: 30 },
  },
  {
    modelName: 'sim-asr', description: '模拟语音识别模型', productCode: 'stt', engineType: 'crispasr_cpp', needsDownload: true,
    files: [
      { role: 'main', filename: 'sim-asr.gguf', gguf: { arch: 'whisper', size: 1 * MIB, blockCount: 4, embeddingLength: 256, headCount: 4, tokenCount: 1000 } },
      { role: 'speaker_embed', filename: 'sim-asr-titanet.gguf', gguf: { arch: 'titanet', size: 1 * MIB, blockCount: 2, embeddingLength: 192, headCount: 2, tokenCount: 10 } },
    ],
    prices: [unitPrice('stt', 'minute', '分钟', 0.05)], fit: fitOk(60.0),
    launch: {
      ctxPerRequest: 2048, productCode: 'stt', tIdle: 60.0, tFull: 30.0, perceptionMediaMaxMb: 30, inferenceTimeoutSec: 120,
      engineParams: { backend: 'cpu', chunkSeconds: '30', maxNewTokens: '256', diarizeSpeakers: '0', np: '1' },
    },
  },
  {
    modelName: 'sim-image', description: '模拟图像生成模型', productCode: 'image', engineType: 'sd_cpp', needsDownload: true,
    files: [
      { role: 'main', filename: 'sim-image.gguf', gguf: { arch: 'sd', size: 2 * MIB, blockCount: 4, embeddingLength: 256, headCount: 4, tokenCount: 1000 } },
      { role: 'vae', filename: 'sim-image-vae.gguf', gguf: { arch: 'sd-vae', size: 1 * MIB, blockCount: 2, embeddingLength: 128, headCount: 2, tokenCount: 100 } },
      { role: 'text_encoder', filename: 'sim-image-text-encoder.gguf', gguf: { arch: 'qwen3', size: 1 * MIB, blockCount: 2, embeddingLength: 128, headCount: 2, tokenCount: 1000 } },
      { role: 'lora', filename: 'sim-image-ink-style.safetensors', bytes: () => Buffer.from('{"sim-lora":"ink style"}'), contentType: 'application/octet-stream' },
    ],
    prices: [unitPrice('image', 'image', '张', 0.02)], fit: fitOk(1.0),
    launch: {
      ctxPerRequest: 2048, productCode: 'image', tIdle: 1.0, tFull: 1.0, inferenceTimeoutSec: 300,
      engineParams: { steps: '4', cfgScale: '1.0', width: '256', height: '256', samplingMethod: 'euler', loraStrength: '0.8' },
    },
  },
];

export const DEFAULT_CHAT_MODEL = 'sim-chat-q4';

export function createCatalog(ctx) {
  const blobs = new Map();
  for (const model of MODELS) {
    for (const f of model.files) {
      const blob = f.gguf
        ? ggufBlob({ name: f.filename, ...f.gguf })
        : bufferBlob(f.filename, f.bytes(), f.contentType);
      blobs.set(f.filename, ctx.files.register('/files', blob));
    }
  }
  // Files added to a model's row at run time (a voice registered later), by model name.
  let extraFiles = {};
  let launchOverrides = {};
  // Merged over a model's catalog record (e.g. {"minVramMb": 8192}); the files stay.
  let rowOverrides = {};
  // Rows added at run time after the built-in ones, each like a built-in model
  // and naming files the simulator already serves (two rows may share one file,
  // as a shared VAE or projector does on the platform).
  let addedRows = [];

  const allModels = () => [...MODELS, ...addedRows];
  const findModel = (name) => allModels().find((m) => m.modelName === name);

  function entry(model) {
    const files = [...model.files, ...(extraFiles[model.modelName] || [])].map((f) => ({
      role: f.role, filename: f.filename, downloadUrl: ctx.files.urlOf(blobs.get(f.filename)), fileSizeBytes: blobs.get(f.filename).size,
    }));
    const out = {
      modelName: model.modelName, description: model.description, productCode: model.productCode, engineType: model.engineType,
      files, needsDownload: model.needsDownload,
    };
    if (files.length) out.fileSizeBytes = files.reduce((sum, f) => sum + f.fileSizeBytes, 0);
    if (model.minVramMb !== undefined) out.minVramMb = model.minVramMb;
    out.prices = model.prices;
    out.fit = model.fit;
    const override = rowOverrides[model.modelName];
    return override ? { ...mergePatch(out, override), files } : out;
  }

  function launchConfig(name) {
    const model = findModel(name);
    const override = launchOverrides[name];
    if (!model && !override) return null;
    return mergePatch(model ? model.launch : {}, override || {});
  }

  const routes = [
    {
      method: 'GET', path: '/supplier-client/models/catalog', auth: true, query: ['machineId'],
      handle: () => ok(allModels().map(entry)),
    },
    {
      method: 'GET', path: '/supplier-client/model-launch-config', auth: true, query: ['model'],
      handle: ({ query }) => {
        const config = launchConfig(query.model);
        return config ? ok(config) : fail(CODE_NOT_FOUND, `模型不存在: ${query.model}`);
      },
    },
  ];

  return {
    routes,
    model: (name) => findModel(name) || null,
    launchConfig,
    // A patch per model name, merged over the built-in launch configuration.
    configureLaunch(patch) {
      launchOverrides = mergePatch(launchOverrides, patch);
      return Object.fromEntries(Object.keys(patch).map((name) => [name, launchConfig(name)]));
    },
    entries: () => allModels().map(entry),
    // A patch per model name, merged over its catalog record.
    configureRows(patch) {
      const unknown = Object.keys(patch).filter((name) => !findModel(name));
      if (unknown.length) throw new Error(`not in the catalog: ${unknown.join(', ')}`);
      rowOverrides = mergePatch(rowOverrides, patch);
      return allModels().filter((m) => m.modelName in patch).map(entry);
    },
    // Adds a row {modelName, like, files?}: the record, prices, fit and launch
    // configuration of the model `like`, and the files [{role, filename}] (each
    // a file already served), by default those of `like`.
    addRow({ modelName, like, files } = {}) {
      if (typeof modelName !== 'string' || !modelName) throw new Error('expected {"modelName", "like", "files"?}');
      if (findModel(modelName)) throw new Error(`already in the catalog: ${modelName}`);
      const base = findModel(like);
      if (!base) throw new Error(`not in the catalog: ${like}`);
      const named = files ?? base.files.map((f) => ({ role: f.role, filename: f.filename }));
      if (!Array.isArray(named)) throw new Error('files must be an array');
      for (const f of named) {
        if (typeof f.role !== 'string' || typeof f.filename !== 'string') throw new Error('each file needs a role and a filename');
        if (!blobs.has(f.filename)) throw new Error(`no file served as ${f.filename}`);
      }
      const row = { ...base, modelName, files: named.map((f) => ({ role: f.role, filename: f.filename })) };
      addedRows.push(row);
      return entry(row);
    },
    // Adds files to a model's row: [{role, filename, text} | {role, filename, wavSeconds}].
    addFiles(name, files) {
      const model = findModel(name);
      if (!model) throw new Error(`not in the catalog: ${name}`);
      if (!Array.isArray(files) || !files.length) throw new Error('files must be a non-empty array');
      for (const f of files) {
        if (typeof f.role !== 'string' || typeof f.filename !== 'string') throw new Error('each file needs a role and a filename');
        const bytes = typeof f.text === 'string' ? Buffer.from(f.text) : wavTone(f.wavSeconds ?? 1);
        const type = typeof f.text === 'string' ? 'text/plain; charset=utf-8' : 'audio/wav';
        blobs.set(f.filename, ctx.files.register('/files', bufferBlob(f.filename, bytes, type)));
        (extraFiles[name] ||= []).push({ role: f.role, filename: f.filename });
      }
      return entry(model);
    },
    reset() {
      extraFiles = {};
      launchOverrides = {};
      rowOverrides = {};
      addedRows = [];
    },
  };
}
