// The task helper of the control API: sends well-formed task frames (and
// task_cancel for a share of them) so tests and the demo can drive load, and
// summarises what came back.

import { randomUUID } from 'node:crypto';
import { DEFAULT_CHAT_MODEL } from './catalog.mjs';
import { pngGradient, wavTone } from './samples.mjs';

const MODE_OF_ENGINE = {
  llama_cpp: 'autoregressive', audio_cpp: 'synthesis', sd_cpp: 'synthesis', rapidocr_onnx: 'perception', crispasr_cpp: 'perception',
};
const MODE_NAMES = { chat: 'autoregressive', autoregressive: 'autoregressive', perception: 'perception', synthesis: 'synthesis', decision: 'decision' };

export function createTasks(ctx) {
  let serial = 0;

  function frameFor(mode, modelName, engineType) {
    const inferenceId = `sim-${++serial}-${randomUUID()}`;
    const base = { type: 'task', inferenceMode: mode, inferenceId, model: modelName };
    const media = (key) => `${ctx.origin()}/media/${key}`;
    // Upload URLs are signed as object storage signs them; the signature is a secret of the task.
    const signed = (key) => `${media(key)}?X-Sim-Expires=${Math.floor(Date.now() / 1000) + 900}&X-Sim-Signature=${randomUUID().replaceAll('-', '')}`;
    switch (mode) {
      case 'autoregressive':
        return {
          ...base,
          messages: [{ role: 'system', content: '你是一个乐于助人的助手。' }, { role: 'user', content: `请用一句话介绍你自己。（任务 ${serial}）` }],
          maxTokens: 64, temperature: 0.7, cachePrompt: true, nKeep: 0, topP: 0.9, topK: 40, repeatPenalty: 1.1, enableThinking: false,
        };
      case 'perception': {
        const audio = engineType === 'crispasr_cpp' || engineType === 'audio_cpp';
        const key = `in/${inferenceId}.${audio ? 'wav' : 'png'}`;
        ctx.media.put(key, audio ? wavTone(2) : pngGradient(), audio ? 'audio/wav' : 'image/png');
        return {
          ...base, inputMediaUrl: media(key), inputFormat: audio ? 'audio/wav' : 'image/png',
          options: audio ? { prompt: '' } : { prompt: '请识别图中的文字。', maxTokens: '256' },
        };
      }
      case 'synthesis': {
        const image = engineType === 'sd_cpp';
        const key = `out/${inferenceId}.${image ? 'png' : 'wav'}`;
        return {
          ...base, text: image ? '一只放在木桌上的红苹果' : '你好，这是一次模拟语音合成。',
          outputMediaKey: key, outputMediaUrl: signed(key), options: image ? { steps: '4', seed: String(serial) } : { voice: 'default' },
        };
      }
      default:
        return {
          ...base, state: { round: serial },
          questions: { q1: { type: 'choice', instructions: '这段回复是否礼貌？', criteria: { options: ['是', '否'] } } },
        };
    }
  }

  // Sends `count` tasks; with cancelRatio r, task i is cancelled when the
  // running count of r crosses a whole number, so the share is exact.
  function send({ count = 1, model = DEFAULT_CHAT_MODEL, mode, cancelRatio = 0, cancelAfterMs = 0, intervalMs = 0, fields = {}, conn } = {}) {
    if (!(Number.isInteger(count) && count > 0 && count <= 10000)) throw new Error('count must be 1 to 10000');
    if (!(cancelRatio >= 0 && cancelRatio <= 1)) throw new Error('cancelRatio must be between 0 and 1');
    const catalogModel = ctx.catalog.model(model);
    const inferenceMode = mode ? MODE_NAMES[mode] : MODE_OF_ENGINE[catalogModel ? catalogModel.engineType : 'llama_cpp'];
    if (!inferenceMode) throw new Error(`unknown mode ${mode}`);
    const open = ctx.nodeSocket.connections();
    if (!open.length) throw new Error('no node is connected');
    if (conn !== undefined && !open.some((c) => c.conn === conn)) throw new Error(`no connection ${conn}`);

    const plan = [];
    for (let i = 0; i < count; i++) {
      const frame = { ...frameFor(inferenceMode, model, catalogModel && catalogModel.engineType), ...fields };
      const cancel = Math.floor((i + 1) * cancelRatio) > Math.floor(i * cancelRatio);
      plan.push({ frame, cancel });
    }
    const dispatch = ({ frame, cancel }) => {
      ctx.nodeSocket.broadcast(frame, conn);
      if (!cancel) return;
      const cancelFrame = { type: 'task_cancel', inferenceId: frame.inferenceId };
      if (cancelAfterMs > 0) ctx.nodeSocket.later(cancelAfterMs, () => ctx.nodeSocket.broadcast(cancelFrame, conn));
      else ctx.nodeSocket.broadcast(cancelFrame, conn);
    };
    plan.forEach((item, i) => {
      if (intervalMs > 0 && i > 0) ctx.nodeSocket.later(i * intervalMs, () => dispatch(item));
      else dispatch(item);
    });
    return {
      inferenceMode,
      inferenceIds: plan.map((p) => p.frame.inferenceId),
      cancelled: plan.filter((p) => p.cancel).map((p) => p.frame.inferenceId),
    };
  }

  // One line per task sent, built from the record.
  function summary() {
    const byId = new Map();
    for (const e of ctx.recorder.entries()) {
      if (e.kind === 'http' || !e.frame) continue;
      const f = e.frame;
      if (e.kind === 'ws-out' && f.type === 'task') {
        byId.set(f.inferenceId, { inferenceId: f.inferenceId, model: f.model, inferenceMode: f.inferenceMode, cancelled: false, streamed: 0, results: 0, success: null, errorMessage: null });
      }
      const task = byId.get(f.inferenceId);
      if (!task) continue;
      if (e.kind === 'ws-out' && f.type === 'task_cancel') task.cancelled = true;
      if (e.kind === 'ws-in' && f.type === 'token_stream') task.streamed += 1;
      if (e.kind === 'ws-in' && f.type === 'task_result') {
        task.results += 1;
        if (task.results === 1) {
          task.success = f.success;
          task.errorMessage = f.errorMessage ?? null;
        }
      }
    }
    const tasks = [...byId.values()];
    return {
      sent: tasks.length,
      answered: tasks.filter((t) => t.results > 0).length,
      succeeded: tasks.filter((t) => t.success === true).length,
      failed: tasks.filter((t) => t.success === false).length,
      tasks,
    };
  }

  return { send, summary, reset() { serial = 0; } };
}
