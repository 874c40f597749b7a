// The platform simulator's own tests: its records, its checks of what the
// client sends, tokens, the node WebSocket, file serving and packages.

import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readdirSync, rmSync, writeFileSync, existsSync, lstatSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startSimulator, WebSocket } from '../../tools/platform-sim/sim.mjs';

const UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36';

// ---- helpers --------------------------------------------------------------

async function call(sim, method, path, { token, body, headers = {}, raw } = {}) {
  const h = { ...headers };
  if (token) h.authorization = `Bearer ${token}`;
  let payload;
  if (raw !== undefined) payload = raw;
  else if (body !== undefined) {
    payload = JSON.stringify(body);
    h['content-type'] = 'application/json';
  }
  const res = await fetch(`${sim.api}${path}`, { method, headers: h, body: payload });
  const text = await res.text();
  return { status: res.status, json: text ? JSON.parse(text) : null };
}

async function control(sim, method, path, body) {
  const res = await fetch(`${sim.control}${path}`, { method, body: body === undefined ? undefined : JSON.stringify(body) });
  const json = await res.json();
  if (res.status !== 200) throw new Error(`${method} ${path}: ${res.status} ${JSON.stringify(json)}`);
  return json;
}

async function login(sim, phone = '13800000001') {
  const { json } = await call(sim, 'POST', '/auth/supplier/login', { raw: `{"code":"123456","phone":"${phone}"}`, headers: { 'content-type': 'application/json' } });
  assert.equal(json.code, 0, JSON.stringify(json));
  return json.data;
}

async function nodeToken(sim, accessToken) {
  const { json } = await call(sim, 'POST', '/auth/supplier/node-token', { token: accessToken, body: {} });
  assert.equal(json.code, 0);
  return json.data.nodeToken;
}

// Opens the node WebSocket; resolves with {ws, next(type)} or rejects with the refusal status.
function connect(sim, token) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`${sim.ws}?token=${encodeURIComponent(token)}`);
    const frames = [];
    const waiters = [];
    ws.on('message', (data) => {
      let frame;
      try {
        frame = JSON.parse(data.toString());
      } catch {
        return;
      }
      const i = waiters.findIndex((w) => w.type === frame.type);
      if (i >= 0) waiters.splice(i, 1)[0].resolve(frame);
      else frames.push(frame);
    });
    ws.once('open', () => resolve({
      ws,
      send: (frame) => ws.send(JSON.stringify(sortKeys(frame))),
      next(type, timeoutMs = 2000) {
        const i = frames.findIndex((f) => f.type === type);
        if (i >= 0) return Promise.resolve(frames.splice(i, 1)[0]);
        return new Promise((res, rej) => {
          const waiter = { type, resolve: (f) => { clearTimeout(timer); res(f); } };
          const timer = setTimeout(() => { waiters.splice(waiters.indexOf(waiter), 1); rej(new Error(`no ${type} within ${timeoutMs} ms`)); }, timeoutMs);
          waiters.push(waiter);
        });
      },
      close: () => new Promise((r) => { ws.once('close', r); ws.close(); }),
    }));
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`refused ${res.statusCode}`), { status: res.statusCode })));
    ws.once('error', (e) => reject(e));
  });
}

function sortKeys(o) {
  return Object.fromEntries(Object.keys(o).sort().map((k) => [k, o[k]]));
}

function registerFrame(machineId, extra = {}) {
  return {
    arch: 'x86_64', backend: 'cpu', clientVersion: '0.4.9', concurrencyMode: 'idle', cpuModel: 'x86_64', draining: false,
    engineBuildNo: 0, engineCtxPerSlot: 2048, enginePackages: null, engineVersion: '', gpuModel: '', machineId,
    maxConcurrency: 1, memoryGb: 15, modelName: 'sim-chat-q4', models: { 'sim-chat-q4': 1 }, os: 'linux x86_64',
    platform: 'linux', type: 'register', vramMb: 0, ...extra,
  };
}

// A GET of a file with the client's user agent; resolves with status,
// headers, the body bytes received and whether the body was cut.
function download(url, headers = {}, method = 'GET') {
  return new Promise((resolve, reject) => {
    const req = httpRequest(url, { method, headers: { 'user-agent': UA, ...headers } }, (res) => {
      const chunks = [];
      let cut = false;
      res.on('data', (c) => chunks.push(c));
      res.on('aborted', () => { cut = true; });
      res.on('error', () => { cut = true; });
      res.on('close', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks), cut: cut || !res.complete }));
    });
    req.on('error', reject);
    req.end();
  });
}

// Reads a GGUF header as the client does: magic, version, counts, typed pairs.
function readGgufHeader(buf) {
  let at = 0;
  const u32 = () => { const v = buf.readUInt32LE(at); at += 4; return v; };
  const u64 = () => { const v = Number(buf.readBigUInt64LE(at)); at += 8; return v; };
  const str = () => { const n = u64(); const s = buf.toString('utf8', at, at + n); at += n; return s; };
  assert.equal(buf.toString('ascii', 0, 4), 'GGUF');
  at = 4;
  const version = u32();
  const tensors = u64();
  const count = u64();
  const kv = {};
  for (let i = 0; i < count; i++) {
    const key = str();
    const type = u32();
    if (type === 4) kv[key] = u32();
    else if (type === 8) kv[key] = str();
    else if (type === 9) {
      const elementType = u32();
      const n = u64();
      assert.equal(elementType, 8);
      const items = [];
      for (let j = 0; j < n; j++) items.push(str());
      kv[key] = items;
    } else throw new Error(`unexpected GGUF type ${type}`);
  }
  return { version, tensors, kv, headerLength: at };
}

const sha256 = (buf) => createHash('sha256').update(buf).digest('hex');

// Checks that `value` holds exactly the declared keys (optional ones may be
// missing) with values of their declared JSON types.
function assertRecord(value, required, optional = {}) {
  assert.ok(value && typeof value === 'object' && !Array.isArray(value), `not an object: ${JSON.stringify(value)}`);
  for (const [key, type] of Object.entries({ ...required, ...optional })) {
    if (!(key in value)) {
      assert.ok(key in optional, `missing required key ${key} in ${JSON.stringify(value)}`);
      continue;
    }
    const v = value[key];
    const ok = type.split('|').some((t) => (t === 'integer' ? Number.isInteger(v)
      : t === 'number' ? typeof v === 'number'
        : t === 'null' ? v === null
          : t === 'array' ? Array.isArray(v)
            : t === 'object' ? v !== null && typeof v === 'object' && !Array.isArray(v)
              : typeof v === t));
    assert.ok(ok, `${key} should be ${type}, is ${JSON.stringify(v)}`);
  }
  const extra = Object.keys(value).filter((k) => !(k in required) && !(k in optional));
  assert.deepEqual(extra, [], `undeclared keys in ${JSON.stringify(value)}`);
}

const RECORDS = {
  LoginData: [{ accessToken: 'string' }, { refreshToken: 'string' }],
  RefreshData: [{ accessToken: 'string', refreshToken: 'string' }],
  NodeTokenData: [{ nodeToken: 'string' }],
  WechatLoginStatus: [{ status: 'string' }, { token: 'string', refreshToken: 'string', errorKey: 'string' }],
  VersionPolicy: [{ minVersion: 'string', latestVersion: 'string', downloadUrl: 'string' }],
  RemoteConfig: [{ withdrawal: 'object', heartbeat: 'object', inference: 'object', feedbackLogEnabled: 'boolean' }, { products: 'array' }],
  ConcurrencyConfig: [{
    minTokensPerSecond: 'number', emaAlpha: 'number', hysteresisBeats: 'integer', gpuExternalPauseUtil: 'integer', gpuExternalResumeUtil: 'integer',
    gpuExternalPauseBeats: 'integer', gpuExternalResumeBeats: 'integer', gpuExternalSampleSec: 'integer', vramOverheadMb: 'integer',
  }, { idle: 'object', full: 'object' }],
  ProfileConfig: [{ vramRatio: 'number', modeCap: 'integer', bandwidthGain: 'number' }],
  ModelLaunchConfig: [{ ctxPerRequest: 'integer', productCode: 'string', tIdle: 'number', tFull: 'number' }, {
    ubatchPerRequest: 'integer', textChunkSize: 'integer', rapidocrWorkers: 'integer', perceptionMediaMaxMb: 'integer', inferenceTimeoutSec: 'integer', engineParams: 'object',
  }],
  RemoteModelCatalogItem: [{ modelName: 'string', engineType: 'string', files: 'array', needsDownload: 'boolean' }, {
    description: 'string', productCode: 'string', fileSizeBytes: 'integer', minVramMb: 'integer', prices: 'array', fit: 'object',
  }],
  RemoteModelFile: [{ role: 'string', filename: 'string', downloadUrl: 'string' }, { fileSizeBytes: 'integer' }],
  PriceInfo: [{ productCode: 'string', billingUnit: 'string', billingUnitDisplayName: 'string', inputPrice: 'number', outputPrice: 'number' }],
  RemoteModelFit: [{ verdict: 'string', singleStreamTokS: 'number', reasonUser: 'string', reasonTech: 'string' }],
  EnginePackagePolicy: [{ version: 'string', buildNo: 'integer', exeName: 'string', packages: 'array' }],
  // sha256 is the simulator's addition, so that the client can check what it runs.
  EnginePackageFile: [{ fileName: 'string', downloadUrl: 'string', sha256: 'string' }],
  EarningsSummary: [{ currentEarnings: 'number', totalEarned: 'number', totalWithdrawn: 'number' }],
  InferenceStats: [{ totalCount: 'integer', products: 'array' }],
  ProductUsageStat: [{ productCode: 'string', successCount: 'integer', usage: 'integer', earnings: 'number' }, { billingUnit: 'string|null' }],
  WithdrawalIdData: [{ withdrawalId: 'integer' }],
  WithdrawalList: [{ total: 'integer', page: 'integer', pageSize: 'integer', items: 'array' }],
  WithdrawalItem: [{ id: 'integer', amount: 'string', status: 'string', createdAt: 'string' }, {
    transferNo: 'string|null', failReason: 'string|null', snapshotBalance: 'string|null', periodStart: 'string|null', periodEnd: 'string|null', withdrawnAt: 'string|null',
  }],
  UserInfo: [{ userId: 'integer' }, { nickname: 'string|null', phone: 'string|null', phoneBound: 'boolean|null', wechatBound: 'boolean|null', wechatPayStatus: 'string|null', avatarUrl: 'string|null' }],
  // node/info serves both NodeInfo and the feedback's NodeBriefInfo.
  NodeInfo: [{ status: 'string' }, { lastHeartbeatAt: 'string|null', nodeId: 'integer' }],
  FeedbackHistoryItem: [{ content: 'string', createdAt: 'string' }, { productCode: 'string|null', clientVersion: 'string|null' }],
};

function assertIs(name, value) {
  const [required, optional] = RECORDS[name];
  assertRecord(value, required, optional);
}

function assertEnvelope(json, { code = 0 } = {}) {
  assert.ok(Number.isInteger(json.code), `no code in ${JSON.stringify(json)}`);
  assert.equal(json.code, code, JSON.stringify(json));
  for (const k of Object.keys(json)) assert.ok(['code', 'message', 'data'].includes(k), `envelope key ${k}`);
  return json.data;
}

// ---- tests ----------------------------------------------------------------

describe('platform API records', () => {
  let sim;
  let tokens;
  before(async () => {
    sim = await startSimulator();
    tokens = await login(sim);
  });
  after(() => sim.close());

  it('answers each authorised GET endpoint with its declared record', async () => {
    const cases = [
      ['/supplier-client/version-policy?target=linux&arch=x86_64', 'VersionPolicy'],
      ['/supplier-client/config', 'RemoteConfig'],
      ['/supplier-client/concurrency-profile?platform=linux&backend=cpu', 'ConcurrencyConfig'],
      ['/supplier-client/model-launch-config?model=sim-chat-q4', 'ModelLaunchConfig'],
      ['/supplier-client/model-launch-config?model=sim-asr', 'ModelLaunchConfig'],
      ['/supplier-client/earnings/summary', 'EarningsSummary'],
      ['/supplier-client/earnings/stats', 'InferenceStats'],
      ['/supplier-client/earnings/withdrawals?page=1&pageSize=20', 'WithdrawalList'],
      ['/supplier-client/me', 'UserInfo'],
    ];
    for (const [path, record] of cases) {
      const { status, json } = await call(sim, 'GET', path, { token: tokens.accessToken });
      assert.equal(status, 200, path);
      assertIs(record, assertEnvelope(json));
    }
    const { json } = await call(sim, 'GET', '/supplier-client/concurrency-profile?platform=linux&backend=cpu', { token: tokens.accessToken });
    assertIs('ProfileConfig', json.data.idle);
    assertIs('ProfileConfig', json.data.full);
    const config = (await call(sim, 'GET', '/supplier-client/config', { token: tokens.accessToken })).json.data;
    assertRecord(config.withdrawal, { minAmount: 'number', singleMaxAmount: 'number', dailyMaxAmount: 'number' });
    assertRecord(config.heartbeat, { intervalSec: 'integer', metricIntervalSec: 'integer' });
    assertRecord(config.inference, { totalSec: 'integer' });
    for (const p of config.products) assertRecord(p, { code: 'string', displayName: 'string' });
    const launch = (await call(sim, 'GET', '/supplier-client/model-launch-config?model=sim-asr', { token: tokens.accessToken })).json.data;
    assert.ok(Object.values(launch.engineParams).every((v) => typeof v === 'string'), 'engineParams values are strings');
  });

  it('serves a catalog with a downloadable llama chat model and one model per other engine kind', async () => {
    const { json } = await call(sim, 'GET', '/supplier-client/models/catalog?machineId=m-cat', { token: tokens.accessToken });
    const entries = assertEnvelope(json);
    for (const entry of entries) {
      assertIs('RemoteModelCatalogItem', entry);
      entry.files.forEach((f) => assertIs('RemoteModelFile', f));
      entry.prices.forEach((p) => assertIs('PriceInfo', p));
      assertIs('RemoteModelFit', entry.fit);
    }
    const chat = entries.find((e) => e.engineType === 'llama_cpp' && e.needsDownload && e.productCode === 'chat');
    assert.ok(chat, 'a llama chat model to download');
    assert.deepEqual(chat.files.map((f) => f.role), ['main']);
    assert.ok(chat.files[0].fileSizeBytes < 16 * 1024 * 1024, 'the default chat model is small');
    assert.deepEqual(
      [...new Set(entries.map((e) => e.engineType))].sort(),
      ['audio_cpp', 'crispasr_cpp', 'llama_cpp', 'rapidocr_onnx', 'sd_cpp'],
    );
    const tts = entries.find((e) => e.engineType === 'audio_cpp');
    assert.ok(tts.files.some((f) => f.role.startsWith('voice_prompt')) && tts.files.some((f) => f.role.startsWith('voice_transcript')));
  });

  it('changes catalog records through the control API until a reset', async () => {
    const catalog = async () => (await call(sim, 'GET', '/supplier-client/models/catalog?machineId=m-cat', { token: tokens.accessToken })).json.data;
    const row = async (name) => (await catalog()).find((e) => e.modelName === name);
    const before = await row('sim-bench-1g');
    await control(sim, 'POST', '/catalog', { 'sim-bench-1g': { minVramMb: 8192, files: [] } });
    const changed = await row('sim-bench-1g');
    assert.equal(changed.minVramMb, 8192);
    assert.deepEqual(changed.files, before.files, 'the files stay');
    assert.equal((await row('sim-chat-q4')).minVramMb, 1024);
    await control(sim, 'POST', '/catalog', { 'sim-bench-1g': { minVramMb: null } });
    assert.equal((await row('sim-bench-1g')).minVramMb, before.minVramMb, 'null drops the change');
    await assert.rejects(control(sim, 'POST', '/catalog', { 'no-such-model': { minVramMb: 1 } }), /400/);
    await control(sim, 'POST', '/catalog', { 'sim-bench-1g': { minVramMb: 8192 } });
    await control(sim, 'POST', '/reset', {});
    tokens = await login(sim);
    assert.deepEqual(await row('sim-bench-1g'), before);
  });

  it('publishes a policy for every engine kind whose files match their sha256', async () => {
    const cases = [
      ['llama_cpp', 'cpu', 1], ['llama_cpp', 'cuda', 2], ['llama_cpp', 'vulkan', 1],
      ['audio_cpp', 'cpu', 1], ['rapidocr_onnx', 'any', 1], ['crispasr_cpp', 'cuda', 1], ['sd_cpp', 'cpu', 1],
    ];
    for (const [engineType, backend, files] of cases) {
      const path = `/supplier-client/engine-package/policy?engineType=${engineType}&platform=linux&arch=x64&backend=${backend}`;
      const policy = assertEnvelope((await call(sim, 'GET', path, { token: tokens.accessToken })).json);
      assertIs('EnginePackagePolicy', policy);
      assert.equal(policy.packages.length, files, `${engineType}/${backend}`);
      for (const f of policy.packages) {
        assertIs('EnginePackageFile', f);
        const got = await download(f.downloadUrl);
        assert.equal(got.status, 200);
        assert.equal(sha256(got.body), f.sha256, f.fileName);
      }
    }
    // No package for a device the platform does not serve: data absent.
    for (const query of ['engineType=llama_cpp&platform=linux&arch=x64&backend=metal', 'engineType=sd_cpp&platform=windows&arch=x64&backend=cpu']) {
      const { json } = await call(sim, 'GET', `/supplier-client/engine-package/policy?${query}`, { token: tokens.accessToken });
      assert.equal(assertEnvelope(json), null, query);
    }
  });

  it('keeps withdrawals, feedback and node records as state', async () => {
    const t = tokens.accessToken;
    const before = sim.violations().length;
    await control(sim, 'POST', '/account', { wechatPayStatus: 'active' });
    await control(sim, 'POST', '/earnings', { currentEarnings: 50, totalEarned: 50, settleAfterMs: 0 });
    const refused = await call(sim, 'POST', '/supplier-client/earnings/withdraw', { token: t, body: { amount: '80' } });
    assert.notEqual(refused.json.code, 0, 'more than the balance is refused');
    const { json } = await call(sim, 'POST', '/supplier-client/earnings/withdraw', { token: t, body: { amount: '20' } });
    assertIs('WithdrawalIdData', assertEnvelope(json));
    const summary = assertEnvelope((await call(sim, 'GET', '/supplier-client/earnings/summary', { token: t })).json);
    assert.deepEqual(summary, { currentEarnings: 30, totalEarned: 50, totalWithdrawn: 20 });
    const list = assertEnvelope((await call(sim, 'GET', '/supplier-client/earnings/withdrawals?page=1&pageSize=20', { token: t })).json);
    assert.equal(list.total, 1);
    assertIs('WithdrawalItem', list.items[0]);
    assert.equal(list.items[0].id, json.data.withdrawalId);
    assert.equal(list.items[0].status, 'completed');

    const context = JSON.stringify({ engineBuildNo: null, engineVersion: null, gpuBackend: null, gpuModel: null, loadedModel: null, os: 'linux', vramMb: null });
    const fb = await call(sim, 'POST', '/api/feedback', { token: t, body: { clientVersion: '0.4.9', content: '很好用', context, nodeId: null, role: 'supplier' } });
    assertEnvelope(fb.json);
    const history = assertEnvelope((await call(sim, 'GET', '/api/feedback/history', { token: t })).json);
    assert.equal(history.length, 1);
    assertIs('FeedbackHistoryItem', history[0]);
    assert.equal(history[0].content, '很好用');

    const unknown = await call(sim, 'GET', '/supplier-client/node/info?machineId=m-info', { token: t });
    assert.notEqual(unknown.json.code, 0, 'no node record before the first register');
    const node = await connect(sim, await nodeToken(sim, t));
    node.send(registerFrame('m-info'));
    const ack = await node.next('register_ack');
    node.send({ concurrencyMode: 'idle', draining: false, maxConcurrency: 1, models: {}, nodeId: ack.nodeId, type: 'heartbeat' });
    await new Promise((r) => setTimeout(r, 50));
    const info = assertEnvelope((await call(sim, 'GET', '/supplier-client/node/info?machineId=m-info', { token: t })).json);
    assertIs('NodeInfo', info);
    assert.equal(info.nodeId, ack.nodeId);
    assert.equal(info.status, 'online');
    assert.equal(typeof info.lastHeartbeatAt, 'string');
    await node.close();
    assert.deepEqual(sim.violations().slice(before), [], 'well-formed requests are no client faults');
  });
});

describe('accounts and tokens', () => {
  let sim;
  before(async () => { sim = await startSimulator(); });
  after(() => sim.close());

  it('logs any phone in with 123456 and refuses other codes', async () => {
    assert.equal((await call(sim, 'POST', '/auth/supplier/sms/send', { body: { phone: '13900000002' } })).json.code, 0);
    assert.notEqual((await call(sim, 'POST', '/auth/supplier/sms/send', { body: { phone: '123' } })).json.code, 0);
    const data = await login(sim, '13900000002');
    assertIs('LoginData', data);
    assert.ok(data.refreshToken);
    const wrong = await call(sim, 'POST', '/auth/supplier/login', { body: { code: '000000', phone: '13900000002' } });
    assert.notEqual(wrong.json.code, 0);
    assert.equal(wrong.json.data, null);
    // Tokens are random per login.
    assert.notEqual((await login(sim, '13900000002')).accessToken, data.accessToken);
  });

  it('refuses a missing, unknown or expired access token with 401 and code 40101', async () => {
    const { accessToken } = await login(sim, '13900000003');
    const cases = [
      ['no header', undefined],
      ['unknown token', 'at_nothing'],
    ];
    for (const [name, token] of cases) {
      const { status, json } = await call(sim, 'GET', '/supplier-client/me', { token });
      assert.equal(status, 401, name);
      assert.equal(json.code, 40101, name);
    }
    assert.equal((await call(sim, 'GET', '/supplier-client/me', { token: accessToken })).status, 200);
    await control(sim, 'POST', '/tokens', { expire: accessToken });
    const expired = await call(sim, 'GET', '/supplier-client/me', { token: accessToken });
    assert.deepEqual([expired.status, expired.json.code], [401, 40101]);
    await control(sim, 'POST', '/tokens', { rejectWith: 'code' });
    const asCode = await call(sim, 'GET', '/supplier-client/me', { token: accessToken });
    assert.deepEqual([asCode.status, asCode.json.code], [200, 40101]);
    await control(sim, 'POST', '/tokens', { rejectWith: 'status' });
    assert.ok(sim.violations().some((v) => v.problem === 'missing Authorization header'), 'a missing header is a client fault');
  });

  it('expires tokens for real after their lifetime', async () => {
    await control(sim, 'POST', '/tokens', { accessTtlMs: 150 });
    const { accessToken } = await login(sim, '13900000004');
    assert.equal((await call(sim, 'GET', '/supplier-client/me', { token: accessToken })).status, 200);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await call(sim, 'GET', '/supplier-client/me', { token: accessToken })).status, 401);
    await control(sim, 'POST', '/tokens', { accessTtlMs: 3600000 });
  });

  it('rotates both tokens on refresh and refuses the used refresh token', async () => {
    const first = await login(sim, '13900000005');
    const { json } = await call(sim, 'POST', '/auth/refresh', { body: { refreshToken: first.refreshToken } });
    const next = assertEnvelope(json);
    assertIs('RefreshData', next);
    assert.notEqual(next.accessToken, first.accessToken);
    assert.notEqual(next.refreshToken, first.refreshToken);
    assert.equal((await call(sim, 'GET', '/supplier-client/me', { token: next.accessToken })).status, 200);
    assert.equal((await call(sim, 'GET', '/supplier-client/me', { token: first.accessToken })).status, 401, 'the old access token is retired');
    const again = await call(sim, 'POST', '/auth/refresh', { body: { refreshToken: first.refreshToken } });
    assert.equal(again.json.code, 40101);
    const noBody = await call(sim, 'POST', '/auth/refresh', { body: {} });
    assert.equal(noBody.status, 400);
  });

  it('fires a scripted 401 once, then answers normally', async () => {
    const { accessToken } = await login(sim, '13900000006');
    await control(sim, 'POST', '/script', { endpoint: '/supplier-client/config', replies: [{ status: 401 }] });
    const first = await call(sim, 'GET', '/supplier-client/config', { token: accessToken });
    assert.deepEqual([first.status, first.json.code], [401, 40101]);
    const second = await call(sim, 'GET', '/supplier-client/config', { token: accessToken });
    assert.equal(second.status, 200);
    assertIs('RemoteConfig', assertEnvelope(second.json));
  });

  it('plays every kind of scripted reply in order', async () => {
    const { accessToken } = await login(sim, '13900000007');
    await control(sim, 'POST', '/script', {
      endpoint: '/supplier-client/me',
      replies: [{ code: 40101, message: '过期' }, { data: { userId: 1 } }, { body: '<html>bad gateway</html>', status: 502 }, { delayMs: 150 }, { drop: true }],
    });
    const me = (o) => fetch(`${sim.api}/supplier-client/me`, { headers: { authorization: `Bearer ${accessToken}` }, ...o });
    assert.deepEqual(await (await me()).json(), { code: 40101, message: '过期' });
    assert.deepEqual(await (await me()).json(), { code: 0, data: { userId: 1 } });
    const html = await me();
    assert.deepEqual([html.status, await html.text()], [502, '<html>bad gateway</html>']);
    const t0 = Date.now();
    const delayed = await (await me()).json();
    assert.ok(Date.now() - t0 >= 140, 'delayed');
    assert.equal(delayed.code, 0, 'a bare delay leaves the answer to the endpoint');
    await assert.rejects(me(), 'dropped connection');
    assert.equal((await (await me()).json()).code, 0);
  });

  it('checks the keys and query of what the client sends', async () => {
    const { accessToken } = await login(sim, '13900000008');
    const before = sim.violations().length;
    const missing = await call(sim, 'GET', '/supplier-client/models/catalog', { token: accessToken });
    assert.equal(missing.status, 400);
    const reordered = await call(sim, 'POST', '/auth/supplier/login', { raw: '{"phone":"13900000008","code":"123456"}', headers: { 'content-type': 'application/json' } });
    assert.equal(reordered.json.code, 0, 'the platform still logs in');
    const problems = sim.violations().slice(before).map((v) => v.problem);
    assert.ok(problems.some((p) => p.includes('machineId')));
    assert.ok(problems.some((p) => p.includes('compact form')));
  });

  it('runs a WeChat login through its scripted number of pending polls', async () => {
    await control(sim, 'POST', '/wechat', { pollsUntilSuccess: 2, outcome: 'success' });
    const url = assertEnvelope((await call(sim, 'GET', '/auth/wechat/authorize?role=supplier')).json);
    const state = new URL(url).searchParams.get('state');
    assert.ok(state);
    const poll = async () => assertEnvelope((await call(sim, 'GET', `/auth/wechat/login-status?state=${state}`)).json);
    assert.deepEqual(await poll(), { status: 'pending' });
    assert.deepEqual(await poll(), { status: 'pending' });
    const done = await poll();
    assertIs('WechatLoginStatus', done);
    assert.equal(done.status, 'success');
    const nt = await nodeToken(sim, done.token);
    assert.ok(nt.startsWith('nt_'));
    const profile = assertEnvelope((await call(sim, 'GET', '/supplier-client/me', { token: done.token })).json);
    assert.deepEqual([profile.wechatBound, profile.phoneBound], [true, false]);
    assert.equal((await poll()).errorKey, 'state_invalid', 'a state is used once');
  });

  it('binds WeChat, the payout wallet and a phone, with 40904 for a taken phone', async () => {
    await login(sim, '13900000010');
    const { accessToken } = await login(sim, '13900000011');
    const t = accessToken;
    for (const path of ['/user/wechat/bind-url?role=supplier', '/user/wechat/pay-bind-url?role=supplier']) {
      const url = assertEnvelope((await call(sim, 'GET', path, { token: t })).json);
      const page = await fetch(url);
      assert.match(await page.text(), /wechat_bind=success/);
    }
    let profile = assertEnvelope((await call(sim, 'GET', '/supplier-client/me', { token: t })).json);
    assert.deepEqual([profile.wechatBound, profile.wechatPayStatus], [true, 'active']);
    assert.equal((await call(sim, 'DELETE', '/user/wechat', { token: t })).json.code, 0);
    assert.equal((await call(sim, 'DELETE', '/user/wechat/pay', { token: t })).json.code, 0);
    profile = assertEnvelope((await call(sim, 'GET', '/supplier-client/me', { token: t })).json);
    assert.deepEqual([profile.wechatBound, profile.wechatPayStatus], [false, 'unbound']);
    const taken = await call(sim, 'POST', '/user/phone/bind', { token: t, raw: '{"code":"123456","phone":"13900000010"}', headers: { 'content-type': 'application/json' } });
    assert.equal(taken.json.code, 40904);
    const bound = await call(sim, 'POST', '/user/phone/bind', { token: t, raw: '{"code":"123456","phone":"13900000012"}', headers: { 'content-type': 'application/json' } });
    assert.equal(bound.json.code, 0);
  });
});

describe('node WebSocket', () => {
  let sim;
  let access;
  before(async () => {
    sim = await startSimulator();
    access = (await login(sim)).accessToken;
  });
  after(() => sim.close());

  it('refuses an unknown or expired node token at the upgrade with 401', async () => {
    await assert.rejects(connect(sim, 'nt_unknown'), { status: 401 });
    const token = await nodeToken(sim, access);
    await control(sim, 'POST', '/tokens', { expire: 'node' });
    await assert.rejects(connect(sim, token), { status: 401 });
    const upgrades = sim.record().filter((e) => e.kind === 'http' && e.path === '/ws/node');
    assert.deepEqual(upgrades.map((e) => e.status), [401, 401]);
    assert.equal(upgrades[1].query.token, token, 'the record keeps the token');
  });

  it('answers register by the scripted policy', async () => {
    const cases = [
      { policy: { register: 'accept' }, expect: (ack) => assert.ok(ack.success && Number.isInteger(ack.nodeId)) },
      { policy: { register: 'reject', code: 'CTX_TOO_SMALL', message: '上下文不足', detail: 'ctx=512' }, expect: (ack) => assert.deepEqual([ack.success, ack.code, ack.message, ack.detail], [false, 'CTX_TOO_SMALL', '上下文不足', 'ctx=512']) },
      { policy: { register: 'silent' }, expect: (ack) => assert.equal(ack, null) },
      { policy: { register: 'accept', delayMs: 200 }, expect: (ack, ms) => assert.ok(ack.success && ms >= 190, `after ${ms} ms`) },
    ];
    for (const { policy, expect } of cases) {
      await control(sim, 'POST', '/ws/policy', policy);
      const node = await connect(sim, await nodeToken(sim, access));
      const t0 = Date.now();
      node.send(registerFrame('m-ws'));
      const ack = await node.next('register_ack', 600).catch(() => null);
      expect(ack, Date.now() - t0);
      await node.close();
    }
    await control(sim, 'POST', '/ws/policy', { register: 'accept' });
  });

  it('reverts to accepting after a policy that holds for some registers', async () => {
    await control(sim, 'POST', '/ws/policy', { register: 'reject', code: 'PROBE_FAILED', times: 1 });
    const node = await connect(sim, await nodeToken(sim, access));
    node.send(registerFrame('m-times'));
    assert.equal((await node.next('register_ack')).success, false);
    node.send(registerFrame('m-times'));
    assert.equal((await node.next('register_ack')).success, true);
    await node.close();
  });

  it('answers registers by a scripted list first, then by the standing policy', async () => {
    await control(sim, 'POST', '/ws/policy', { register: 'silent', answers: [{ register: 'reject', code: 'PROBE_FAILED' }, { register: 'accept' }] });
    const node = await connect(sim, await nodeToken(sim, access));
    const answers = [];
    for (let i = 0; i < 3; i++) {
      node.send(registerFrame('m-answers'));
      answers.push(await node.next('register_ack', 300).catch(() => null));
    }
    assert.deepEqual(answers.map((a) => a && [a.success, a.code ?? null]), [[false, 'PROBE_FAILED'], [true, null], null]);
    assert.deepEqual((await control(sim, 'GET', '/ws/policy')).answers, []);
    // An accept goes out in the same turn as the register is read (the
    // simulator's own frame checks come in between).
    const frames = sim.record().filter((e) => e.kind !== 'http' && e.frame?.type?.startsWith('register'));
    const [register, ack] = frames.slice(-3, -1);
    assert.deepEqual([register.frame.type, ack.frame.type, ack.frame.success], ['register', 'register_ack', true]);
    assert.ok(ack.t - register.t <= 5, `ack ${ack.t - register.t} ms after the register`);
    await assert.rejects(control(sim, 'POST', '/ws/policy', { answers: [{ register: 'maybe' }] }), /answers\[0\]: register must be/);
    await control(sim, 'POST', '/ws/policy', { register: 'accept' });
    await node.close();
  });

  it('sends eviction and probe verdict notices on command, with only the keys given', async () => {
    const node = await connect(sim, await nodeToken(sim, access));
    node.send(registerFrame('m-notices'));
    const ack = await node.next('register_ack');
    assert.equal((await control(sim, 'POST', '/ws/evict', { code: 'ADMIN_FORCE_OFFLINE', message: '管理员下线' })).sent, 1);
    assert.deepEqual(await node.next('node_evicted'), { type: 'node_evicted', code: 'ADMIN_FORCE_OFFLINE', message: '管理员下线' });
    assert.equal((await control(sim, 'GET', '/nodes')).find((n) => n.nodeId === ack.nodeId).status, 'evicted');
    await control(sim, 'POST', '/ws/probe-ack', { model: 'sim-chat-q4', passed: false, code: 'PROBE_SLOW', message: '慢', detail: 'd' });
    assert.deepEqual(await node.next('model_probe_ack'),
      { type: 'model_probe_ack', model: 'sim-chat-q4', passed: false, code: 'PROBE_SLOW', message: '慢', detail: 'd' });
    node.send(registerFrame('m-notices'));
    assert.equal((await node.next('register_ack')).success, true);
    assert.equal((await control(sim, 'GET', '/nodes')).find((n) => n.nodeId === ack.nodeId).status, 'online');
    await node.close();
  });

  it('probes what a registered node reports loaded: passed by default, a scripted failure, or nothing', async () => {
    const node = await connect(sim, await nodeToken(sim, access));
    const status = (nodeId, model, s) => node.send({ model, nodeId, status: s, type: 'model_status' });
    try {
      // Before the register: no node, no probe.
      node.send({ model: 'sim-chat-q4', nodeId: 1, status: 'loaded', type: 'model_status' });
      node.send(registerFrame('m-probe'));
      const { nodeId } = await node.next('register_ack');
      await control(sim, 'POST', '/ws/probe-verdict', { verdict: 'passed', delayMs: 100 });
      const reported = Date.now();
      status(nodeId, 'sim-chat-q4', 'loaded');
      assert.deepEqual(await node.next('model_probe_ack'), { type: 'model_probe_ack', model: 'sim-chat-q4', passed: true });
      assert.ok(Date.now() - reported >= 90, 'after the delay');

      await control(sim, 'POST', '/ws/probe-verdict', { verdict: 'failed', code: 'PROBE_SLOW', detail: 'ttft=9s', delayMs: 0 });
      status(nodeId, 'sim-embed', 'loaded');
      assert.deepEqual(await node.next('model_probe_ack'),
        { type: 'model_probe_ack', model: 'sim-embed', passed: false, code: 'PROBE_SLOW', message: '推理速度未达标', detail: 'ttft=9s' });

      // Unloaded before its verdict: none comes; nor with the verdict "none".
      await control(sim, 'POST', '/ws/probe-verdict', { verdict: 'passed', delayMs: 200 });
      status(nodeId, 'sim-chat-q4', 'loaded');
      status(nodeId, 'sim-chat-q4', 'unloaded');
      await control(sim, 'POST', '/ws/probe-verdict', { verdict: 'none' });
      status(nodeId, 'sim-embed', 'loaded');
      await assert.rejects(node.next('model_probe_ack', 600), /no model_probe_ack/);

      for (const [bad, why] of [
        [{ verdict: 'failed', code: 'NOT_A_CODE' }, /needs a code of PROBE_TIMEOUT/],
        [{ verdict: 'maybe' }, /verdict must be/],
        [{ verdict: 'passed', code: 'PROBE_SLOW' }, /only a failed verdict/],
        [{ verdict: 'passed', delayMs: -1 }, /delayMs/],
      ]) await assert.rejects(control(sim, 'POST', '/ws/probe-verdict', bad), why);
      assert.deepEqual(await control(sim, 'POST', '/ws/probe-verdict', { verdict: 'passed' }), { verdict: 'passed', delayMs: 1000 });
    } finally {
      await node.close();
    }
  });

  it('gives work by itself only in demo mode: a task of each passed model in turn, none after the unload', async () => {
    const quiet = await connect(sim, await nodeToken(sim, access));
    const demo = await startSimulator({ demoWork: { intervalMs: 150, firstAfterMs: 50 } });
    const node = await connect(demo, await nodeToken(demo, (await login(demo)).accessToken));
    try {
      for (const [s, n] of [[sim, quiet], [demo, node]]) {
        await control(s, 'POST', '/ws/probe-verdict', { verdict: 'passed', delayMs: 0 });
        n.send(registerFrame(s === sim ? 'm-quiet' : 'm-demo'));
        const { nodeId } = await n.next('register_ack');
        n.nodeId = nodeId;
        n.send({ model: 'sim-chat-q4', nodeId, status: 'loaded', type: 'model_status' });
        await n.next('model_probe_ack');
      }
      await control(demo, 'POST', '/ws/probe-verdict', { verdict: 'failed', code: 'PROBE_SLOW', delayMs: 0 });
      node.send({ model: 'sim-ocr', nodeId: node.nodeId, status: 'loaded', type: 'model_status' });
      await control(demo, 'POST', '/ws/probe-verdict', { verdict: 'passed', delayMs: 0 });
      node.send({ model: 'sim-tts', nodeId: node.nodeId, status: 'loaded', type: 'model_status' });
      const tasks = [];
      for (let i = 0; i < 4; i++) tasks.push(await node.next('task', 5000));
      assert.deepEqual(new Set(tasks.map((t) => `${t.model} ${t.inferenceMode}`)),
        new Set(['sim-chat-q4 autoregressive', 'sim-tts synthesis']), 'both passed models, in their modes; not the failed one');
      await assert.rejects(quiet.next('task', 500), /no task/, 'the test equipment sends only what it is asked for');

      for (const model of ['sim-chat-q4', 'sim-ocr', 'sim-tts']) node.send({ model, nodeId: node.nodeId, status: 'unloaded', type: 'model_status' });
      await new Promise((r) => setTimeout(r, 200));
      while (await node.next('task', 0).catch(() => null));
      await assert.rejects(node.next('task', 600), /no task/, 'nothing once no model is served');
    } finally {
      await quiet.close();
      await node.close();
      await demo.close();
    }
  });

  it('rejects a client below the minimum version with CLIENT_VERSION_OUTDATED', async () => {
    await control(sim, 'POST', '/settings', { versionPolicy: { minVersion: '0.5.0' } });
    const node = await connect(sim, await nodeToken(sim, access));
    node.send(registerFrame('m-old'));
    const ack = await node.next('register_ack');
    assert.deepEqual([ack.success, ack.code], [false, 'CLIENT_VERSION_OUTDATED']);
    await node.close();
    await control(sim, 'POST', '/settings', { versionPolicy: { minVersion: '0.4.0' } });
  });

  it('records frames both ways, pushes frames on command and checks what the node sends', async () => {
    const node = await connect(sim, await nodeToken(sim, access));
    node.send(registerFrame('m-rec'));
    const ack = await node.next('register_ack');
    const before = sim.violations().length;
    const sent = await control(sim, 'POST', '/ws/send', { frame: { type: 'node_evicted', code: 'PROBE_FAILED', message: '探测失败', detail: 'x' } });
    assert.equal(sent.sent, 1);
    assert.equal((await node.next('node_evicted')).code, 'PROBE_FAILED');
    node.ws.send(JSON.stringify({ type: 'heartbeat', nodeId: ack.nodeId + 1, concurrencyMode: 'idle', draining: false, maxConcurrency: 1, models: {} }));
    await new Promise((r) => setTimeout(r, 50));
    const problems = sim.violations().slice(before).map((v) => v.problem);
    assert.ok(problems.some((p) => p.startsWith('keys not in sorted order')), problems.join('; '));
    assert.ok(problems.some((p) => p.includes(`expected ${ack.nodeId}`)), problems.join('; '));
    const kinds = sim.record().filter((e) => e.kind !== 'http').map((e) => `${e.kind}:${e.frame.type}`);
    assert.deepEqual(kinds.slice(-4), ['ws-in:register', 'ws-out:register_ack', 'ws-out:node_evicted', 'ws-in:heartbeat']);
    const rawText = new Promise((r) => node.ws.once('message', (d) => r(d.toString())));
    await control(sim, 'POST', '/ws/send', { raw: 'not json {' });
    assert.equal(await rawText, 'not json {');
    assert.deepEqual(sim.record().at(-1), { kind: 'ws-out', frame: null, t: sim.record().at(-1).t, conn: sim.record().at(-1).conn, raw: 'not json {' });
    const nodes = await control(sim, 'GET', '/nodes');
    assert.equal(nodes.find((n) => n.nodeId === ack.nodeId).status, 'evicted');
    await node.close();
  });

  it('sends well-formed task frames and a share of cancels', async () => {
    const node = await connect(sim, await nodeToken(sim, access));
    node.send(registerFrame('m-tasks'));
    await node.next('register_ack');
    const required = {
      autoregressive: ['messages', 'maxTokens', 'temperature', 'cachePrompt', 'nKeep'],
      perception: ['inputMediaUrl', 'inputFormat'],
      synthesis: ['text', 'outputMediaKey', 'outputMediaUrl'],
      decision: ['state', 'questions'],
    };
    const cases = [['sim-chat-q4', undefined, 'autoregressive'], ['sim-ocr', undefined, 'perception'], ['sim-tts', undefined, 'synthesis'], ['sim-chat-q4', 'decision', 'decision']];
    for (const [model, mode, expected] of cases) {
      const { inferenceIds } = await control(sim, 'POST', '/tasks', { count: 1, model, mode });
      const frame = await node.next('task');
      assert.equal(frame.inferenceMode, expected);
      assert.equal(frame.inferenceId, inferenceIds[0]);
      assert.equal(frame.model, model);
      for (const key of required[expected]) assert.ok(key in frame, `${expected} task carries ${key}`);
      if (expected === 'perception') {
        const media = await fetch(frame.inputMediaUrl);
        assert.equal(media.status, 200);
        assert.ok((await media.arrayBuffer()).byteLength > 0);
      }
    }
    const { cancelled } = await control(sim, 'POST', '/tasks', { count: 10, cancelRatio: 0.3 });
    assert.equal(cancelled.length, 3);
    await new Promise((r) => setTimeout(r, 50));
    const summary = await control(sim, 'GET', '/tasks');
    assert.equal(summary.tasks.filter((t) => t.cancelled).length, 3);
    await node.close();
  });
});

describe('invariant check', () => {
  let sim;
  let node;
  let nodeId;
  before(async () => {
    sim = await startSimulator();
    node = await connect(sim, await nodeToken(sim, (await login(sim)).accessToken));
    node.send(registerFrame('m-check'));
    nodeId = (await node.next('register_ack')).nodeId;
  });
  after(async () => {
    await node.close();
    await sim.close();
  });

  const result = (id, extra = {}) => ({
    cachedTokens: 0, completionTokens: 3, content: 'abc', inferenceId: id, promptTokens: 5, queueMs: 1, success: true, totalMs: 9, type: 'task_result', ...extra,
  });
  const stream = (id, index, isLast = false) => ({ index, inferenceId: id, isLast, token: isLast ? '' : 't', type: 'token_stream' });

  async function runTask(mode, frames) {
    const { inferenceIds: [id] } = await control(sim, 'POST', '/tasks', { count: 1, mode, model: mode === 'synthesis' ? 'sim-tts' : 'sim-chat-q4' });
    const task = await node.next('task');
    for (const f of frames(id, task)) {
      if (typeof f === 'function') await f();
      else node.send(f);
    }
    await new Promise((r) => setTimeout(r, 50));
    return id;
  }

  it('passes a clean run and names each broken invariant', async () => {
    const cases = [
      ['a streamed chat answer', 'chat', (id) => [stream(id, 1), stream(id, 2), stream(id, 3, true), result(id)], null],
      ['a synthesis uploaded before its result', 'synthesis', (id, task) => [
        () => fetch(task.outputMediaUrl, { method: 'PUT', headers: { 'content-type': 'audio/wav' }, body: Buffer.from('RIFF....') }),
        result(id, { outputMediaKey: task.outputMediaKey, content: '' }),
      ], null],
      ['no result', 'chat', () => [], /no task_result/],
      ['two results', 'chat', (id) => [result(id), result(id, { success: false, errorCode: 50001, errorMessage: 'x' })], /2 task_results/],
      ['a gap in the stream', 'chat', (id) => [stream(id, 1), stream(id, 3, true), result(id)], /index 3 .* expected 2/],
      ['a stream not starting at 1', 'chat', (id) => [stream(id, 0), result(id)], /index 0 .* expected 1/],
      ['a stream after its result', 'chat', (id) => [stream(id, 1), result(id), stream(id, 2, true)], /after the task_result/],
      ['a success without an upload', 'synthesis', (id, task) => [result(id, { outputMediaKey: task.outputMediaKey })], /before an upload PUT/],
    ];
    for (const [name, mode, frames, problem] of cases) {
      await control(sim, 'POST', '/reset');
      node = await connect(sim, await nodeToken(sim, (await login(sim)).accessToken));
      node.send(registerFrame('m-check'));
      nodeId = (await node.next('register_ack')).nodeId;
      await runTask(mode, frames);
      const check = await control(sim, 'GET', '/check');
      if (problem === null) assert.deepEqual(check, { ok: true, problems: [] }, name);
      else {
        assert.equal(check.ok, false, name);
        assert.ok(check.problems.some((p) => problem.test(p)), `${name}: ${check.problems.join('; ')}`);
      }
    }
    assert.ok(nodeId);
  });

  it('credits the earnings of successful results', async () => {
    await control(sim, 'POST', '/reset');
    const tokens = await login(sim);
    node = await connect(sim, await nodeToken(sim, tokens.accessToken));
    node.send(registerFrame('m-earn'));
    await node.next('register_ack');
    await runTask('chat', (id) => [result(id, { promptTokens: 1000, completionTokens: 1000 })]);
    const stats = assertEnvelope((await call(sim, 'GET', '/supplier-client/earnings/stats', { token: tokens.accessToken })).json);
    assert.equal(stats.totalCount, 1);
    assertIs('ProductUsageStat', stats.products[0]);
    assert.deepEqual([stats.products[0].productCode, stats.products[0].usage, stats.products[0].earnings], ['chat', 2000, 0.6]);
  });
});

describe('file server', () => {
  let sim;
  let url;
  let whole;
  let info;
  before(async () => {
    sim = await startSimulator();
    info = await control(sim, 'GET', '/files/sim-chat-q4.gguf');
    url = info.url;
    whole = (await download(url)).body;
  });
  after(() => sim.close());

  it('serves a GGUF v3 file with the declared header, size and sha256', () => {
    assert.equal(whole.length, info.size);
    assert.equal(sha256(whole), info.sha256);
    const header = readGgufHeader(whole);
    assert.equal(header.version, 3);
    const arch = header.kv['general.architecture'];
    assert.equal(arch, 'llama');
    for (const key of ['block_count', 'embedding_length', 'attention.head_count', 'attention.head_count_kv']) {
      assert.ok(Number.isInteger(header.kv[`${arch}.${key}`]) && header.kv[`${arch}.${key}`] > 0, key);
    }
    assert.ok(header.kv['tokenizer.ggml.tokens'].length >= 32000);
    assert.ok(header.headerLength < whole.length);
  });

  it('answers HEAD, Range, If-Range and 416 as a download server does', async () => {
    const head = await download(url, {}, 'HEAD');
    assert.equal(head.status, 200);
    assert.equal(Number(head.headers['content-length']), info.size);
    assert.equal(head.headers.etag, info.etag);
    assert.equal(head.headers['accept-ranges'], 'bytes');
    assert.ok(head.headers['last-modified']);
    const size = info.size;
    const cases = [
      { headers: { range: 'bytes=100-199' }, status: 206, from: 100, to: 200 },
      { headers: { range: `bytes=${size - 10}-` }, status: 206, from: size - 10, to: size },
      { headers: { range: 'bytes=-16' }, status: 206, from: size - 16, to: size },
      { headers: { range: `bytes=1000-${size + 500}` }, status: 206, from: 1000, to: size },
      { headers: { range: 'bytes=5000-', 'if-range': info.etag }, status: 206, from: 5000, to: size },
      { headers: { range: 'bytes=5000-', 'if-range': head.headers['last-modified'] }, status: 206, from: 5000, to: size },
      { headers: { range: 'bytes=5000-', 'if-range': '"stale-etag"' }, status: 200, from: 0, to: size },
      { headers: { range: `bytes=${size}-` }, status: 416 },
      { headers: { range: `bytes=${size + 1}-${size + 9}` }, status: 416 },
    ];
    for (const c of cases) {
      const got = await download(url, c.headers);
      assert.equal(got.status, c.status, JSON.stringify(c.headers));
      if (c.status === 416) {
        assert.equal(got.headers['content-range'], `bytes */${size}`);
        continue;
      }
      assert.ok(got.body.equals(whole.subarray(c.from, c.to)), `bytes of ${JSON.stringify(c.headers)}`);
      if (c.status === 206) assert.equal(got.headers['content-range'], `bytes ${c.from}-${c.to - 1}/${size}`);
    }
  });

  it('cuts a file after exactly K bytes, once unless every attempt', async () => {
    const K = 1234567;
    await control(sim, 'POST', '/files', { name: 'sim-chat-q4.gguf', dropAfterBytes: K });
    const cut = await download(url);
    assert.equal(cut.cut, true);
    assert.equal(cut.body.length, K);
    assert.ok(cut.body.equals(whole.subarray(0, K)));
    const resumed = await download(url, { range: `bytes=${K}-`, 'if-range': info.etag });
    assert.equal(resumed.status, 206);
    assert.ok(Buffer.concat([cut.body, resumed.body]).equals(whole), 'resuming completes the file');

    await control(sim, 'POST', '/files', { name: 'sim-chat-q4.gguf', dropAfterBytes: 1000, everyAttempt: true });
    for (const range of [undefined, 'bytes=1000-']) {
      const got = await download(url, range ? { range } : {});
      assert.deepEqual([got.cut, got.body.length], [true, 1000]);
    }
    await control(sim, 'POST', '/files', { name: 'sim-chat-q4.gguf', clear: true });
    assert.equal((await download(url)).body.length, whole.length);
  });

  it('applies the other knobs: status, ignoreRange, noLength, stall, redirects and new content', async () => {
    const name = 'sim-tts-voice-default.wav';
    const file = await control(sim, 'GET', `/files/${name}`);
    await control(sim, 'POST', '/files', { name, status: 503 });
    assert.equal((await download(file.url)).status, 503);
    assert.equal((await download(file.url)).status, 200, 'a one-shot status fires once');

    await control(sim, 'POST', '/files', { name, ignoreRange: true, noLength: true });
    const ignored = await download(file.url, { range: 'bytes=10-' });
    assert.deepEqual([ignored.status, ignored.body.length, ignored.headers['content-length']], [200, file.size, undefined]);

    await control(sim, 'POST', '/files', { name, clear: true, stallMs: 300 });
    const t0 = Date.now();
    assert.equal((await download(file.url)).body.length, file.size);
    assert.ok(Date.now() - t0 >= 280, 'stalled');

    await control(sim, 'POST', '/files', { name, redirects: 3 });
    const res = await fetch(file.url, { headers: { 'user-agent': UA } });
    assert.deepEqual([res.status, res.redirected], [200, true]);
    assert.equal((await res.arrayBuffer()).byteLength, file.size);

    const replaced = await control(sim, 'POST', '/files', { name, clear: true, replaceContent: true });
    assert.notEqual(replaced.etag, file.etag);
    assert.notEqual(replaced.sha256, file.sha256);
    const stale = await download(file.url, { range: 'bytes=10-', 'if-range': file.etag });
    assert.equal(stale.status, 200, 'a resume against changed content restarts');
    assert.equal(sha256(stale.body), replaced.sha256);
  });

  it('records the client faults of a download', async () => {
    const before = sim.violations().length;
    await new Promise((resolve, reject) => {
      httpRequest(url, { headers: { authorization: 'Bearer x', 'user-agent': 'curl/8' } }, (res) => res.resume().on('end', resolve)).on('error', reject).end();
    });
    const problems = sim.violations().slice(before).map((v) => v.problem);
    assert.ok(problems.some((p) => p.includes('Authorization')));
    assert.ok(problems.some((p) => p.includes('user-agent')));
  });
});

describe('engine packages', () => {
  let sim;
  let access;
  let work;
  const hasBsdtar = spawnSync('bsdtar', ['--version']).status === 0;
  before(async () => {
    sim = await startSimulator();
    access = (await login(sim)).accessToken;
    work = mkdtempSync(join(tmpdir(), 'sim-pkg-test-'));
  });
  after(async () => {
    rmSync(work, { recursive: true, force: true });
    await sim.close();
  });

  async function fetchPolicy(engineType, backend = engineType === 'rapidocr_onnx' ? 'any' : 'cpu') {
    const { json } = await call(sim, 'GET', `/supplier-client/engine-package/policy?engineType=${engineType}&platform=linux&arch=x64&backend=${backend}`, { token: access });
    return json.data;
  }

  async function unpack(policy, name) {
    const dir = join(work, name);
    rmSync(dir, { recursive: true, force: true });
    execFileSync('mkdir', ['-p', dir]);
    for (const f of policy.packages) {
      const archive = join(work, f.fileName);
      writeFileSync(archive, (await download(f.downloadUrl)).body);
      execFileSync('bsdtar', ['-xf', archive, '-C', dir]);
    }
    return dir;
  }

  it('installs a runnable program of every kind when unpacked by hand with bsdtar', { skip: !hasBsdtar && 'bsdtar missing' }, async () => {
    const layouts = [['zip', 'flat'], ['zip', 'top-folder'], ['tar.gz', 'flat'], ['tar.gz', 'top-folder']];
    for (const engineType of ['llama_cpp', 'audio_cpp', 'rapidocr_onnx', 'crispasr_cpp', 'sd_cpp']) {
      for (const [format, layout] of layouts) {
        await control(sim, 'POST', '/packages', { engineType, format, layout });
        const policy = await fetchPolicy(engineType);
        const dir = await unpack(policy, `${engineType}-${format}-${layout}`);
        const kindDir = { llama_cpp: 'llama', audio_cpp: 'audiocpp', rapidocr_onnx: 'rapidocr', crispasr_cpp: 'crispasr', sd_cpp: 'sd_cpp' }[engineType];
        // A top folder is the kind folder itself, except llama, whose files are merged flat.
        let exe = join(dir, policy.exeName);
        if (layout === 'top-folder') {
          const top = readdirSync(dir)[0];
          if (engineType !== 'llama_cpp') assert.equal(top, kindDir);
          exe = join(dir, top, policy.exeName);
        }
        const run = spawnSync(exe, ['--version']);
        assert.equal(run.status, 0, `${engineType} ${format} ${layout}: ${run.stderr}`);
      }
    }
  });

  it('offers the bad variants an install must refuse', { skip: !hasBsdtar && 'bsdtar missing' }, async () => {
    const entries = async (policy) => {
      const archive = join(work, policy.packages[0].fileName);
      writeFileSync(archive, (await download(policy.packages[0].downloadUrl)).body);
      return execFileSync('bsdtar', ['-tvf', archive]).toString();
    };
    for (const format of ['zip', 'tar.gz']) {
      const variant = async (v) => control(sim, 'POST', '/packages', { engineType: 'sd_cpp', format, layout: 'flat', variant: v });
      assert.match(await entries((await variant('zip-slip')).policy), /\.\.\/velmorastic-sim-zip-slip\.txt/);
      assert.match(await entries((await variant('absolute')).policy), / \/tmp\/velmorastic-sim-absolute-entry\.txt/);
      assert.match(await entries((await variant('outside-symlink')).policy), /velmorastic-sim-outside -> \/tmp/);
      assert.doesNotMatch(await entries((await variant('missing-exe')).policy), /sd-cli/);
      const wrong = (await variant('wrong-sha256')).policy.packages[0];
      assert.notEqual(sha256((await download(wrong.downloadUrl)).body), wrong.sha256);
      const failing = await unpack((await variant('failing-exe')).policy, `failing-${format}`);
      assert.notEqual(spawnSync(join(failing, 'sd-cli'), ['--version']).status, 0);
    }
    await control(sim, 'POST', '/packages', { engineType: 'sd_cpp', variant: 'good', format: 'zip', layout: 'flat' });
  });

  it('packs the programs it finds in the engines folder', async () => {
    const engines = join(work, 'engines');
    execFileSync('mkdir', ['-p', engines]);
    writeFileSync(join(engines, 'llama-server'), '#!/bin/sh\necho fake llama-server\n', { mode: 0o755 });
    const own = await startSimulator({ enginesDir: engines });
    try {
      const [llama] = await control(own, 'GET', '/packages');
      assert.deepEqual(llama.standIns, []);
      const pkg = llama.policy.packages[0];
      const archive = join(work, `own-${pkg.fileName}`);
      writeFileSync(archive, (await download(pkg.downloadUrl)).body);
      assert.equal(execFileSync('bsdtar', ['-xOf', archive, 'llama-server']).toString(), '#!/bin/sh\necho fake llama-server\n');
      const others = (await control(own, 'GET', '/packages')).slice(1);
      assert.ok(others.every((p) => p.standIns.length === 1), 'the others are stand-ins');
    } finally {
      await own.close();
    }
  });

  it('changes build number, absence and emptiness of a policy on command', async () => {
    await control(sim, 'POST', '/packages', { engineType: 'llama_cpp', buildNo: 5100, version: 'b5100' });
    const policy = await fetchPolicy('llama_cpp');
    assert.deepEqual([policy.buildNo, policy.version], [5100, 'b5100']);
    assert.match(policy.packages[0].fileName, /b5100/);
    await control(sim, 'POST', '/packages', { engineType: 'llama_cpp', emptyPackages: true });
    assert.deepEqual((await fetchPolicy('llama_cpp')).packages, []);
    await control(sim, 'POST', '/packages', { engineType: 'llama_cpp', absent: true, emptyPackages: false });
    assert.equal(await fetchPolicy('llama_cpp'), null);
  });

  it('never writes a bad entry outside when bsdtar unpacks it safely', { skip: !hasBsdtar && 'bsdtar missing' }, async () => {
    // bsdtar's own defaults refuse ".." and absolute paths; this guards the
    // variants against accidentally carrying harmless names.
    const target = '/tmp/velmorastic-sim-absolute-entry.txt';
    if (existsSync(target)) rmSync(target);
    const { policy } = await control(sim, 'POST', '/packages', { engineType: 'crispasr_cpp', variant: 'absolute', format: 'tar.gz' });
    const dir = join(work, 'abs');
    execFileSync('mkdir', ['-p', dir]);
    const archive = join(work, policy.packages[0].fileName);
    writeFileSync(archive, (await download(policy.packages[0].downloadUrl)).body);
    spawnSync('bsdtar', ['-xf', archive, '-C', dir]);
    assert.equal(existsSync(target), false);
    assert.ok(lstatSync(join(dir, 'tmp', 'velmorastic-sim-absolute-entry.txt')).isFile(), 'bsdtar strips the leading slash');
    await control(sim, 'POST', '/packages', { engineType: 'crispasr_cpp', variant: 'good', format: 'tar.gz' });
  });
});

describe('command line', () => {
  it('starts in under 2 s and prints one JSON line with its base URLs', async () => {
    const { spawn } = await import('node:child_process');
    for (const args of [['--port', '0'], ['--port', '0', '--https']]) {
      const t0 = Date.now();
      const child = spawn(process.execPath, [new URL('../../tools/platform-sim/main.mjs', import.meta.url).pathname, ...args]);
      const line = await new Promise((resolve, reject) => {
        let out = '';
        child.stdout.on('data', (d) => {
          out += d;
          if (out.includes('\n')) resolve(out);
        });
        child.once('exit', (code) => reject(new Error(`exited ${code}`)));
      });
      const elapsed = Date.now() - t0;
      const urls = JSON.parse(line);
      // Sanitized fake engines are several times larger to pack at start.
      const limitMs = process.env.VELMORASTIC_SANITIZED ? 6000 : 2000;
      assert.ok(elapsed < limitMs, `started in ${elapsed} ms`);
      assert.deepEqual(Object.keys(urls), args.includes('--https') ? ['api', 'ws', 'control', 'caFile'] : ['api', 'ws', 'control']);
      assert.match(urls.api, /^https?:\/\/127\.0\.0\.1:\d+\/vmx$/);
      assert.match(urls.ws, /^wss?:\/\/127\.0\.0\.1:\d+\/ws\/node$/);
      assert.match(urls.control, /\/_sim$/);
      if (urls.caFile) {
        const pem = execFileSync('openssl', ['x509', '-in', urls.caFile, '-noout', '-subject']).toString();
        assert.match(pem, /Test CA/);
      }
      const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
      child.kill('SIGTERM');
      assert.deepEqual(await exited, { code: 0, signal: null });
      if (urls.caFile) assert.equal(existsSync(urls.caFile), false, 'the test CA is removed on exit');
    }
  });
});
