// The node WebSocket at /ws/node?token=: refuses unknown or expired node
// tokens at the upgrade, answers register by a scriptable policy, checks and
// records every frame, and sends frames on command.

import { STATUS_CODES } from 'node:http';
import { WebSocketServer } from 'ws';
import { checkFields, CODE_UNAUTHORIZED } from './http.mjs';
import { passesThrough } from './script.mjs';
import { isoNow } from './earnings.mjs';
import { versionLessThan } from './version.mjs';

export const WS_PATH = '/ws/node';
const FAILURE_CODE = 50001;

// Keys each outbound message of the node carries, with their JSON types.
const FRAME_FIELDS = {
  register: {
    arch: 'string', backend: 'string', clientVersion: 'string', concurrencyMode: 'string', cpuModel: 'string', draining: 'boolean',
    engineBuildNo: 'integer', engineCtxPerSlot: 'integer', enginePackages: 'object|null', engineVersion: 'string', gpuModel: 'string',
    machineId: 'nonempty', maxConcurrency: 'integer', memoryGb: 'integer', modelName: 'string', models: 'object', os: 'string',
    platform: 'string', type: 'string', vramMb: 'integer',
  },
  heartbeat: { concurrencyMode: 'string', draining: 'boolean', maxConcurrency: 'integer', models: 'object', nodeId: 'integer', type: 'string' },
  deregister: { nodeId: 'integer', reason: 'string', type: 'string' },
  model_status: { model: 'string', nodeId: 'integer', status: 'string', type: 'string' },
  client_error_report: { clientVersion: 'string', errorType: 'string', message: 'string', nodeId: 'integer', type: 'string' },
  client_report: { clientVersion: 'string', kind: 'string', machineId: 'string', nodeId: 'integer|null', payload: 'any', type: 'string' },
  token_stream: { index: 'integer', inferenceId: 'string', isLast: 'boolean', token: 'string', type: 'string' },
  task_result: {
    cachedTokens: 'integer', completionTokens: 'integer', content: 'string', inferenceId: 'string', promptTokens: 'integer',
    queueMs: 'integer', success: 'boolean', totalMs: 'integer', type: 'string',
  },
};
const OPTIONAL_FIELDS = {
  register: { selfProbe: 'object' },
  heartbeat: { metrics: 'object' },
  model_status: { engineCtxPerSlot: 'integer' },
  token_stream: { reasoning: 'boolean' },
  task_result: {
    durationSec: 'integer', errorCode: 'integer', errorMessage: 'string', outputMediaKey: 'string', predictedMs: 'integer',
    promptMs: 'integer', reasoningContent: 'string', runConcurrency: 'integer',
  },
};
// Messages that belong to a registered node and carry its id.
const NODE_SCOPED = new Set(['heartbeat', 'deregister', 'model_status', 'client_error_report']);

export const DEFAULT_REGISTER_POLICY = Object.freeze({ register: 'accept' });

// The platform probes every model a registered node reports loaded and sends
// its verdict a little later: passed, unless a test scripts otherwise.
export const DEFAULT_PROBE_VERDICT = Object.freeze({ verdict: 'passed', delayMs: 1000 });
// The codes of a failed probe, with the platform's message for each.
export const PROBE_FAILURES = Object.freeze({
  PROBE_TIMEOUT: '质检超时',
  PROBE_SLOW: '推理速度未达标',
  PROBE_EMPTY: '推理无有效输出',
  PROBE_FAILED: '推理执行报错',
  CTX_TOO_SMALL: '上下文窗口不足',
  ADMISSION_CONFIG_ERROR: '准入配置异常',
});

function checkProbeVerdict(v) {
  if (!v || typeof v !== 'object' || Array.isArray(v)) throw new Error('probe verdict must be an object');
  const extra = Object.keys(v).filter((k) => !['verdict', 'code', 'message', 'detail', 'delayMs'].includes(k));
  if (extra.length) throw new Error(`unknown probe verdict keys: ${extra.join(', ')}`);
  if (!['passed', 'failed', 'none'].includes(v.verdict)) throw new Error('verdict must be passed, failed or none');
  if (v.verdict === 'failed' && !Object.hasOwn(PROBE_FAILURES, v.code)) {
    throw new Error(`a failed verdict needs a code of ${Object.keys(PROBE_FAILURES).join(', ')}`);
  }
  if (v.verdict !== 'failed' && ('code' in v || 'message' in v || 'detail' in v)) throw new Error('only a failed verdict has a code, message or detail');
  if ('delayMs' in v && !(Number.isInteger(v.delayMs) && v.delayMs >= 0)) throw new Error('delayMs must be a non-negative integer');
}

function checkAnswer(a, keys, where) {
  if (!a || typeof a !== 'object' || Array.isArray(a)) throw new Error(`${where} must be an object`);
  const extra = Object.keys(a).filter((k) => !keys.includes(k));
  if (extra.length) throw new Error(`unknown ${where} keys: ${extra.join(', ')}`);
  if (!['accept', 'reject', 'silent'].includes(a.register)) throw new Error(`${where}: register must be accept, reject or silent`);
  if ('delayMs' in a && !(Number.isInteger(a.delayMs) && a.delayMs >= 0)) throw new Error(`${where}: delayMs must be a non-negative integer`);
  if ('times' in a && !(Number.isInteger(a.times) && a.times > 0)) throw new Error(`${where}: times must be a positive integer`);
}

const defined = (o) => Object.fromEntries(Object.entries(o).filter(([, v]) => v !== undefined));

export function createNodeSocket(ctx) {
  const wss = new WebSocketServer({ noServer: true });
  let conns = new Map();
  let nextConnId = 1;
  let policy = { ...DEFAULT_REGISTER_POLICY };
  let answers = []; // scripted answers, one per register, before the policy
  let probeVerdict = { ...DEFAULT_PROBE_VERDICT };
  let sentTasks = new Map(); // inferenceId -> task frame
  let credited = new Set();
  const timers = new Set();

  function later(ms, fn) {
    const t = setTimeout(() => {
      timers.delete(t);
      fn();
    }, ms);
    timers.add(t);
  }

  function refuse(socket, entry, status, json) {
    const body = JSON.stringify(json);
    socket.end(`HTTP/1.1 ${status} ${STATUS_CODES[status]}\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`);
    entry.status = status;
    entry.reply = json;
  }

  async function handleUpgrade(req, socket, head, url, entry) {
    const scripted = ctx.scripts.take('GET', WS_PATH);
    if (scripted) {
      if (scripted.delayMs) await new Promise((r) => setTimeout(r, scripted.delayMs));
      if (scripted.drop) {
        socket.destroy();
        entry.dropped = true;
        return;
      }
      if (!passesThrough(scripted)) {
        const status = scripted.status ?? 503;
        return refuse(socket, entry, status, { code: scripted.code ?? status, message: scripted.message ?? STATUS_CODES[status] });
      }
    }
    const checked = ctx.tokens.check(url.searchParams.get('token'), 'node');
    if (!checked.ok) {
      return refuse(socket, entry, 401, { code: CODE_UNAUTHORIZED, message: checked.reason === 'expired' ? 'node token 已过期' : '无效的 node token' });
    }
    wss.handleUpgrade(req, socket, head, (ws) => {
      entry.status = 101;
      entry.reply = null;
      accept(ws, checked.entry.userId);
    });
  }

  function accept(ws, userId) {
    // checked: the models whose quality check this connection's node passed
    const conn = { id: nextConnId++, ws, userId, nodeId: null, machineId: null, connectedAt: Date.now(), checked: new Set() };
    conns.set(conn.id, conn);
    ws.on('message', (data, isBinary) => onMessage(conn, data, isBinary));
    ws.on('close', () => {
      conns.delete(conn.id);
      const node = conn.nodeId !== null ? ctx.nodes.byNodeId(conn.nodeId) : null;
      if (node && node.status === 'online' && ![...conns.values()].some((c) => c.nodeId === node.nodeId)) node.status = 'offline';
    });
    ws.on('error', () => {});
  }

  function onMessage(conn, data, isBinary) {
    const where = `ws#${conn.id}`;
    if (isBinary) {
      ctx.recorder.wsIn(null, conn.id, `<${data.length} binary bytes>`);
      ctx.recorder.violation(where, 'binary frame');
      return;
    }
    const text = data.toString('utf8');
    let frame;
    try {
      frame = JSON.parse(text);
    } catch {
      ctx.recorder.wsIn(null, conn.id, text);
      ctx.recorder.violation(where, 'text frame is not JSON');
      return;
    }
    ctx.recorder.wsIn(frame, conn.id);
    const violation = (problem) => ctx.recorder.violation(`${where} ${frame && frame.type}`, problem);
    checkFrame(conn, frame, violation);
    const handler = inbound[frame && frame.type];
    if (handler) handler(conn, frame);
  }

  function checkFrame(conn, frame, violation) {
    const type = frame && typeof frame === 'object' ? frame.type : undefined;
    const fields = FRAME_FIELDS[type];
    if (!fields) {
      violation(`unknown message type ${JSON.stringify(type)}`);
      return;
    }
    const problem = checkFields(frame, fields);
    if (problem) violation(problem);
    const optional = OPTIONAL_FIELDS[type] || {};
    for (const key of Object.keys(frame)) {
      if (key in fields) continue;
      if (!(key in optional)) violation(`unexpected key "${key}"`);
      else if (checkFields({ [key]: frame[key] }, { [key]: optional[key] })) violation(`key "${key}" is not ${optional[key]}`);
    }
    const keys = Object.keys(frame);
    if (keys.some((k, i) => i > 0 && keys[i - 1] > k)) violation(`keys not in sorted order: ${keys.join(',')}`);
    if (NODE_SCOPED.has(type)) {
      // After a reconnect the node keeps its id until the next register_ack,
      // so an id of this account's node is fine on a fresh connection too.
      if (conn.nodeId !== null && frame.nodeId !== conn.nodeId) violation(`nodeId ${frame.nodeId}, expected ${conn.nodeId}`);
      else if (conn.nodeId === null && !nodeOf(conn, frame)) violation(`nodeId ${frame.nodeId} is no registered node of this account`);
    }
    for (const check of extraChecks[type] || []) {
      const p = check(frame);
      if (p) violation(p);
    }
  }

  const extraChecks = {
    register: [
      (f) => (f.platform !== 'linux' ? `platform is "${f.platform}", expected "linux"` : null),
      (f) => (f.os !== 'linux x86_64' ? `os is "${f.os}", expected "linux x86_64"` : null),
      (f) => (f.arch !== 'x86_64' ? `arch is "${f.arch}", expected "x86_64"` : null),
      (f) => (!['idle', 'full'].includes(f.concurrencyMode) ? `concurrencyMode "${f.concurrencyMode}"` : null),
      (f) => (!['', 'metal', 'cuda', 'vulkan', 'cpu'].includes(f.backend) ? `backend "${f.backend}"` : null),
    ],
    heartbeat: [(f) => (!['idle', 'full'].includes(f.concurrencyMode) ? `concurrencyMode "${f.concurrencyMode}"` : null)],
    model_status: [
      (f) => (f.status === 'loaded' && !('engineCtxPerSlot' in f) ? 'status "loaded" without engineCtxPerSlot' : null),
      (f) => (f.status !== 'loaded' && 'engineCtxPerSlot' in f ? `engineCtxPerSlot with status "${f.status}"` : null),
    ],
    token_stream: [(f) => ('reasoning' in f && f.reasoning !== true ? 'reasoning present but not true' : null)],
    task_result: [
      (f) => (f.success === false && f.errorCode !== FAILURE_CODE ? `failure with errorCode ${f.errorCode}, expected ${FAILURE_CODE}` : null),
      (f) => (f.success === false && typeof f.errorMessage !== 'string' ? 'failure without errorMessage' : null),
      (f) => (f.success === true && ('errorCode' in f || 'errorMessage' in f) ? 'success carries error keys' : null),
      (f) => ('reasoningContent' in f && f.reasoningContent === '' ? 'empty reasoningContent' : null),
      (f) => (!sentTasks.has(f.inferenceId) ? `result for a task never sent: ${f.inferenceId}` : null),
    ],
  };

  function nodeOf(conn, frame) {
    const node = ctx.nodes.byNodeId(conn.nodeId ?? frame.nodeId);
    return node && node.userId === conn.userId ? node : null;
  }

  const inbound = {
    register: (conn, frame) => answerRegister(conn, frame),
    heartbeat: (conn, frame) => {
      const node = nodeOf(conn, frame);
      if (node) {
        node.lastHeartbeatAt = isoNow();
        if (frame.models && typeof frame.models === 'object') node.concurrency = frame.models;
      }
    },
    model_status: (conn, frame) => {
      const node = nodeOf(conn, frame);
      if (node && typeof frame.model === 'string') node.models[frame.model] = frame.status;
      if (node && conn.nodeId !== null && frame.status === 'loaded' && typeof frame.model === 'string') probeLater(conn, node, frame.model);
    },
    deregister: (conn, frame) => {
      const node = nodeOf(conn, frame);
      if (node) node.status = 'offline';
      conn.nodeId = null;
    },
    task_result: (conn, frame) => {
      const task = sentTasks.get(frame.inferenceId);
      if (frame.success === true && task && !credited.has(frame.inferenceId)) {
        credited.add(frame.inferenceId);
        ctx.earnings.credit(conn.userId, ctx.catalog.model(task.model), frame, task);
      }
    },
  };

  // The verdict is the one scripted when the model was reported; it goes out
  // only while the model is still loaded on that connection's node.
  function probeLater(conn, node, model) {
    const current = probeVerdict;
    if (current.verdict === 'none') return;
    later(current.delayMs ?? DEFAULT_PROBE_VERDICT.delayMs, () => {
      if (conn.nodeId !== node.nodeId || node.models[model] !== 'loaded') return;
      if (current.verdict === 'passed') {
        send(conn, { type: 'model_probe_ack', model, passed: true });
        return;
      }
      send(conn, {
        type: 'model_probe_ack', model, passed: false, code: current.code,
        message: current.message ?? PROBE_FAILURES[current.code], detail: current.detail ?? '',
      });
    });
  }

  function answerRegister(conn, frame) {
    if (answers.length) return answerWith(answers.shift(), conn, frame);
    const current = policy;
    if (current.times !== undefined) {
      current.times -= 1;
      if (current.times <= 0) policy = { ...DEFAULT_REGISTER_POLICY };
    }
    answerWith(current, conn, frame);
  }

  // Accept answers in the same turn as the register arrives, so a node
  // gets it within a millisecond unless a delay is asked for.
  function answerWith(current, conn, frame) {
    const answer = () => {
      if (conn.ws.readyState !== conn.ws.OPEN) return;
      if (current.register === 'silent') return;
      if (current.register === 'reject') {
        send(conn, { type: 'register_ack', success: false, code: current.code ?? 'REGISTER_REJECTED', message: current.message ?? '注册被拒绝', detail: current.detail ?? '' });
        return;
      }
      const minVersion = ctx.settings.get().versionPolicy.minVersion;
      if (typeof frame.clientVersion === 'string' && versionLessThan(frame.clientVersion, minVersion)) {
        send(conn, { type: 'register_ack', success: false, code: 'CLIENT_VERSION_OUTDATED', message: '客户端版本过低，请升级', detail: `minVersion=${minVersion}` });
        return;
      }
      if (typeof frame.machineId !== 'string' || !frame.machineId) {
        send(conn, { type: 'register_ack', success: false, code: 'BAD_REGISTER', message: '注册信息不完整', detail: 'machineId' });
        return;
      }
      const node = ctx.nodes.register(frame.machineId, conn.userId);
      conn.nodeId = node.nodeId;
      conn.machineId = frame.machineId;
      send(conn, { type: 'register_ack', success: true, nodeId: node.nodeId, message: '注册成功' });
    };
    if (current.delayMs) later(current.delayMs, answer);
    else answer();
  }

  function send(conn, frame) {
    if (conn.ws.readyState !== conn.ws.OPEN) return false;
    conn.ws.send(JSON.stringify(frame));
    ctx.recorder.wsOut(frame, conn.id);
    if (frame && frame.type === 'task' && typeof frame.inferenceId === 'string') sentTasks.set(frame.inferenceId, frame);
    if (frame && frame.type === 'model_probe_ack' && typeof frame.model === 'string') {
      if (frame.passed === true) conn.checked.add(frame.model);
      else conn.checked.delete(frame.model);
    }
    if (frame && frame.type === 'node_evicted' && conn.nodeId !== null) {
      const node = ctx.nodes.byNodeId(conn.nodeId);
      if (node) node.status = 'evicted';
    }
    return true;
  }

  return {
    WS_PATH,
    handleUpgrade,
    // Sends a frame to every connected node (or to one connection); returns
    // the number of connections it went to.
    broadcast(frame, connId) {
      let n = 0;
      for (const conn of conns.values()) {
        if (connId !== undefined && conn.id !== connId) continue;
        if (send(conn, frame)) n += 1;
      }
      return n;
    },
    // Frames that are no JSON message: raw text, binary data or a ping.
    broadcastRaw({ raw, binaryBase64, ping }, connId) {
      let n = 0;
      for (const conn of conns.values()) {
        if ((connId !== undefined && conn.id !== connId) || conn.ws.readyState !== conn.ws.OPEN) continue;
        if (ping) conn.ws.ping();
        else if (binaryBase64 !== undefined) conn.ws.send(Buffer.from(binaryBase64, 'base64'), { binary: true });
        else conn.ws.send(String(raw));
        ctx.recorder.wsOut(null, conn.id).raw = ping ? '<ping>' : binaryBase64 !== undefined ? `<binary ${binaryBase64}>` : String(raw);
        n += 1;
      }
      return n;
    },
    setPolicy(patch) {
      const { answers: scripted, ...standing } = patch;
      if (scripted !== undefined) {
        if (!Array.isArray(scripted)) throw new Error('answers must be a list');
        scripted.forEach((a, i) => checkAnswer(a, ['register', 'code', 'message', 'detail', 'delayMs'], `answers[${i}]`));
      }
      if (Object.keys(standing).length || scripted === undefined) {
        checkAnswer(standing, ['register', 'code', 'message', 'detail', 'delayMs', 'times'], 'policy');
        policy = { ...standing };
      }
      if (scripted !== undefined) answers = scripted.map((a) => ({ ...a }));
      return { ...policy, answers: answers.map((a) => ({ ...a })) };
    },
    policy: () => ({ ...policy, answers: answers.map((a) => ({ ...a })) }),
    // The verdict of the next probes: {verdict: "passed" | "failed" | "none",
    // code and message and detail (failed only), delayMs}.
    setProbeVerdict(v) {
      checkProbeVerdict(v);
      probeVerdict = { delayMs: DEFAULT_PROBE_VERDICT.delayMs, ...v };
      return { ...probeVerdict };
    },
    probeVerdict: () => ({ ...probeVerdict }),
    // The platform's notices: an eviction (which marks the node evicted) and
    // the verdict of its probe of one model. Keys left undefined stay out.
    evict({ code, message, detail } = {}, connId) {
      return this.broadcast(defined({ type: 'node_evicted', code, message, detail }), connId);
    },
    probeAck({ model, passed, code, message, detail } = {}, connId) {
      return this.broadcast(defined({ type: 'model_probe_ack', model, passed, code, message, detail }), connId);
    },
    // Stops reading every node connection for `ms` (a platform that falls
    // behind): what the node sends waits in its socket and, past that, in
    // the node's own queue. Returns the number of connections stalled.
    stall(ms) {
      if (!(Number.isInteger(ms) && ms > 0)) throw new Error('ms must be a positive integer');
      let n = 0;
      for (const conn of conns.values()) {
        if (conn.ws.readyState !== conn.ws.OPEN) continue;
        conn.ws.pause();
        later(ms, () => conn.ws.resume());
        n += 1;
      }
      return n;
    },
    // Ends every stall before its time: the platform reads again.
    resume() {
      let n = 0;
      for (const conn of conns.values()) {
        if (!conn.ws.isPaused) continue;
        conn.ws.resume();
        n += 1;
      }
      return n;
    },
    close(code = 1000, reason = '') {
      let n = 0;
      for (const conn of conns.values()) {
        conn.ws.close(code, reason);
        n += 1;
      }
      return n;
    },
    connections: () => [...conns.values()].map((c) => ({ conn: c.id, nodeId: c.nodeId, machineId: c.machineId, userId: c.userId, connectedAt: c.connectedAt })),
    // The models a connection's node is online with, reports loaded and
    // passed the quality check for: those the platform gives work to.
    servingModels(connId) {
      const conn = conns.get(connId);
      if (!conn || conn.nodeId === null || conn.ws.readyState !== conn.ws.OPEN) return [];
      const node = ctx.nodes.byNodeId(conn.nodeId);
      if (!node || node.status !== 'online') return [];
      return [...conn.checked].filter((model) => node.models[model] === 'loaded').sort();
    },
    later,
    reset() {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      policy = { ...DEFAULT_REGISTER_POLICY };
      answers = [];
      probeVerdict = { ...DEFAULT_PROBE_VERDICT };
      sentTasks = new Map();
      credited = new Set();
    },
    shutdown() {
      for (const t of timers) clearTimeout(t);
      for (const conn of conns.values()) conn.ws.terminate();
      conns = new Map();
      wss.close();
    },
  };
}
