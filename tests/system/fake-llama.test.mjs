// The fake llama-server answers as the real one does where the client can notice: health
// while loading, chat streamed as server-sent events, the prompt cache, the slot context,
// the access key, its error statuses, /embedding rows, and its fault knobs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ggufHeader } from '../../tools/platform-sim/lib/gguf.mjs';
import { writeKnobs } from './lib/fake-engine-files.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.VELMORASTIC_BUILD_DIR ?? path.join(repo, 'build');
const exe = path.join(buildDir, 'tools/fake-engines/llama-server');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function run(file, args, options = {}) {
  return new Promise((resolve) => {
    execFile(file, args, { encoding: 'buffer', maxBuffer: 64 << 20, ...options }, (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : 1) : 0, stdout, stderr: stderr.toString() });
    });
  });
}

// Starts the fake in a fresh folder; knobs go in `env` (FAKE_LLAMA_*) or, later, control().
// `model`: the content of the model file (a GGUF header, or any bytes).
async function startFake({ env = {}, extraArgs = [], model: modelBytes = 'GGUF' } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-llama-'));
  const model = path.join(dir, 'model.gguf');
  fs.writeFileSync(model, modelBytes);
  const port = await freePort();
  const files = {
    control: path.join(dir, 'control.json'),
    argv: path.join(dir, 'argv.json'),
    requests: path.join(dir, 'requests.jsonl'),
    stats: path.join(dir, 'stats.json'),
  };
  const args = ['-m', model, '--port', String(port), ...extraArgs];
  const proc = spawn(exe, args, {
    env: {
      ...process.env,
      FAKE_LLAMA_TOKEN_DELAY_MS: '0',
      FAKE_LLAMA_READY_DELAY_MS: '0',
      FAKE_LLAMA_CONTROL: files.control,
      FAKE_LLAMA_ARGV_FILE: files.argv,
      FAKE_LLAMA_REQUEST_LOG: files.requests,
      FAKE_LLAMA_STATS_FILE: files.stats,
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`fake did not listen: ${output}`)), 5000);
    proc.stdout.on('data', () => {
      if (output.includes('fake-llama listening')) { clearTimeout(timer); resolve(); }
    });
    exited.then(() => { clearTimeout(timer); reject(new Error(`fake exited: ${output}`)); });
  });
  const base = `http://127.0.0.1:${port}`;
  return {
    port, base, dir, model, args, files, exited,
    output: () => output,
    control: (knobs) => writeKnobs(files.control, knobs),
    async stop() {
      const asked = Date.now();
      proc.kill('SIGTERM');
      const result = await exited;
      this.stopMs = Date.now() - asked;
      fs.rmSync(dir, { recursive: true, force: true });
      return result;
    },
  };
}

function chatBody(text, extra = {}) {
  return JSON.stringify({
    cache_prompt: true, max_tokens: 256, messages: [{ role: 'user', content: text }],
    model: 'demo-model', n_keep: 0, stream: true, temperature: 0.7, timings_per_token: false, ...extra,
  });
}

function curlChat(fake, body, curlArgs = []) {
  return run('curl', ['-sS', '-N', ...curlArgs, '-H', 'Content-Type: application/json',
    '--data-binary', body, `${fake.base}/v1/chat/completions`]);
}

// The payloads of the "data:" lines, as the client's line splitter sees them.
function ssePayloads(text) {
  return text.split('\n').map((l) => l.trim()).filter((l) => l.startsWith('data:'))
    .map((l) => l.slice(5).trim());
}

function events(text) {
  return ssePayloads(text).filter((p) => p !== '[DONE]').map((p) => JSON.parse(p));
}

test('health answers 503 while loading, then 200 {"status":"ok"}', async () => {
  // An empty value: the built-in delay of a few hundred ms, as a real server loads its model.
  const plain = await startFake({ env: { FAKE_LLAMA_READY_DELAY_MS: '' } });
  try {
    const asked = Date.now();
    const first = await fetch(`${plain.base}/health`);
    // A loaded machine may answer later than the delay.
    if (Date.now() - asked < 200) assert.equal(first.status, 503, 'loading right after it listens');
    let res;
    const since = Date.now();
    while ((res = await fetch(`${plain.base}/v1/health`)).status !== 200) {
      assert.ok(Date.now() - since < 3000, 'never became healthy');
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.deepEqual(await res.json(), { status: 'ok' });
  } finally {
    await plain.stop();
  }

  const fake = await startFake({ env: { FAKE_LLAMA_READY_DELAY_MS: '600' } });
  try {
    const started = Date.now();
    const loading = await fetch(`${fake.base}/health`);
    assert.equal(loading.status, 503);
    assert.deepEqual(await loading.json(), { error: { code: 503, message: 'Loading model', type: 'unavailable_error' } });
    const early = await curlChat(fake, chatBody('hi'), ['-o', '/dev/null', '-w', '%{http_code}']);
    assert.equal(early.stdout.toString(), '503', 'chat is refused while loading');

    let res;
    while ((res = await fetch(`${fake.base}/health`)).status !== 200) {
      assert.ok(Date.now() - started < 5000, 'never became healthy');
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(Date.now() - started >= 550, 'healthy before the delay');
    assert.deepEqual(await res.json(), { status: 'ok' });

    fake.control({ never_ready: true });
    assert.equal((await fetch(`${fake.base}/health`)).status, 503);
  } finally {
    assert.deepEqual(await fake.stop(), { code: 0, signal: null });
  }
});

test('curl -N streams a chat answer in the SSE form', async () => {
  const fake = await startFake({ env: { FAKE_LLAMA_TOKENS: '6' } });
  try {
    fake.control({ reasoning: true, reasoning_tokens: 2 });
    const body = chatBody('将下面的词翻译成英语：猫', { stream_options: { include_usage: true } });
    const { code, stdout } = await curlChat(fake, body);
    assert.equal(code, 0);
    const text = stdout.toString();
    assert.doesNotMatch(text, /\r/);
    assert.match(text, /^data: \{.*\}\n\n(data: .*\n\n)*data: \[DONE\]\n\n$/);

    const payloads = ssePayloads(text);
    assert.equal(payloads.at(-1), '[DONE]');
    const evs = events(text);
    // The role rides on the first token; with include_usage the counts come in a last chunk without choices.
    assert.deepEqual(evs[0].choices[0].delta, { role: 'assistant', reasoning_content: evs[0].choices[0].delta.reasoning_content });
    assert.equal(typeof evs[0].choices[0].delta.reasoning_content, 'string');
    const tail = evs.at(-1);
    const finish = evs.at(-2);
    const pieces = evs.slice(0, -2);
    const reasoning = pieces.filter((e) => typeof e.choices[0].delta.reasoning_content === 'string');
    const content = pieces.filter((e) => typeof e.choices[0].delta.content === 'string');
    assert.equal(reasoning.length, 2);
    assert.equal(content.length, 6);
    assert.equal(pieces.length, 8, 'no chunk without a token before the finish');
    assert.ok(evs.indexOf(reasoning.at(-1)) < evs.indexOf(content[0]), 'reasoning comes first');
    for (const e of pieces) assert.equal(e.choices[0].finish_reason, null);

    assert.deepEqual(finish.choices, [{ delta: {}, finish_reason: 'stop', index: 0 }]);
    assert.equal(finish.timings, undefined);
    assert.equal(finish.usage, undefined);
    assert.deepEqual(tail.choices, []);
    assert.equal(tail.timings.predicted_n, 8);
    assert.ok(tail.timings.prompt_n > 0);
    assert.equal(tail.timings.cache_n, 0, 'a new prompt reuses nothing');
    for (const key of ['prompt_ms', 'predicted_ms', 'predicted_per_second', 'prompt_per_second']) {
      assert.equal(typeof tail.timings[key], 'number', key);
    }
    assert.deepEqual(tail.usage, {
      prompt_tokens: tail.timings.prompt_n, completion_tokens: 8,
      total_tokens: tail.timings.prompt_n + 8, prompt_tokens_details: { cached_tokens: 0 },
    });

    // The answer follows the prompt; without include_usage the timings ride on the finish chunk.
    const again = events((await curlChat(fake, chatBody('将下面的词翻译成英语：猫'))).stdout.toString());
    const joined = (list) => list.map((e) => e.choices[0]?.delta.content ?? '').join('');
    assert.equal(joined(again), joined(evs));
    assert.equal(again.at(-1).choices[0].finish_reason, 'stop');
    assert.equal(again.at(-1).usage, undefined);
    assert.equal(again.at(-1).timings.predicted_n, 8);
    const other = events((await curlChat(fake, chatBody('a different prompt entirely'))).stdout.toString());
    assert.notEqual(joined(other), joined(evs));
    const cut = events((await curlChat(fake, chatBody('hi', { max_tokens: 3 }))).stdout.toString());
    assert.equal(cut.at(-1).choices[0].finish_reason, 'length');
    assert.equal(cut.at(-1).timings.predicted_n, 3);
    assert.equal(cut.filter((e) => e.choices[0].delta.reasoning_content || e.choices[0].delta.content).length, 3);
  } finally {
    await fake.stop();
  }
});

// Raw socket reads, so the cut points of the writes are visible.
function rawExchange(port, request) {
  return new Promise((resolve, reject) => {
    const reads = [];
    const sock = net.connect(port, '127.0.0.1', () => sock.write(request));
    sock.on('data', (d) => reads.push(d));
    sock.on('end', () => resolve(reads));
    sock.on('error', reject);
  });
}

test('split UTF-8 and CRLF knobs shape the bytes on the wire', async () => {
  const fake = await startFake({ env: { FAKE_LLAMA_TOKENS: '3' } });
  try {
    fake.control({ split_utf8: true, crlf: true });
    const body = chatBody('split me');
    const reads = await rawExchange(fake.port,
      `POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
    const cat = Buffer.from([0xe7, 0x8c, 0xab]);  // 猫, the first answer piece under split_utf8
    // Chunked framing: a chunk ends in CR LF, the next one starts with its size line.
    const at = reads.findIndex((r) => r.subarray(-3).equals(Buffer.from([0xe7, 0x0d, 0x0a])));
    assert.ok(at >= 0 && at + 1 < reads.length, 'a chunk ends with the first byte of the character');
    assert.match(reads[at + 1].toString('latin1'), /^[0-9a-f]+\r\n\x8c\xab/, 'the next chunk starts with the other two');

    const { stdout } = await curlChat(fake, body);
    const text = stdout.toString();
    assert.ok(stdout.includes(cat));
    assert.doesNotMatch(text, /[^\r]\n/, 'every line ends in CR LF');
    assert.ok(text.endsWith('data: [DONE]\r\n\r\n'));
    assert.deepEqual(events(text)[0].choices[0].delta, { role: 'assistant', content: '猫' });
  } finally {
    await fake.stop();
  }
});

test('injected statuses answer in the error form, read from the side file per request', async () => {
  const fake = await startFake();
  try {
    const cases = [
      { knobs: { chat_status: 503 }, status: 503, type: 'unavailable_error' },
      { knobs: { chat_status: 500, error_message: 'x'.repeat(1000) }, status: 500, type: 'server_error' },
      { knobs: { chat_status: 400 }, status: 400, type: 'invalid_request_error' },
      { knobs: {}, status: 200 },
    ];
    for (const c of cases) {
      fake.control(c.knobs);
      const { stdout } = await curlChat(fake, chatBody('hi'), ['-w', '\n%{http_code}']);
      const lines = stdout.toString().trimEnd().split('\n');
      assert.equal(Number(lines.at(-1)), c.status, JSON.stringify(c.knobs));
      if (c.status === 200) continue;
      const error = JSON.parse(lines[0]).error;
      assert.equal(error.code, c.status);
      assert.equal(error.type, c.type);
      assert.equal(error.message, c.knobs.error_message ?? error.message);
    }
  } finally {
    await fake.stop();
  }
});

test('stream faults: dropped mid-stream, [DONE] only, hang', async () => {
  const fake = await startFake({ env: { FAKE_LLAMA_TOKENS: '5' } });
  try {
    fake.control({ drop_after: 3 });
    const dropped = await curlChat(fake, chatBody('hi'));
    assert.equal(dropped.code, 18, 'curl sees a cut transfer');
    assert.equal(ssePayloads(dropped.stdout.toString()).length, 3);

    fake.control({ done_only: true });
    const done = await curlChat(fake, chatBody('hi'));
    assert.equal(done.code, 0);
    assert.equal(done.stdout.toString(), 'data: [DONE]\n\n');

    fake.control({ hang: true });
    const hung = await curlChat(fake, chatBody('hi'), ['-m', '1']);
    assert.equal(hung.code, 28, 'curl times out');
    assert.equal(hung.stdout.length, 0);
  } finally {
    assert.deepEqual(await fake.stop(), { code: 0, signal: null }, 'SIGTERM ends it cleanly');
  }
});

test('the prompt cache: a slot reuses the prefix of its last request; prompt_n counts only the rest', async () => {
  const fake = await startFake({ env: { FAKE_LLAMA_TOKENS: '4' }, extraArgs: ['-np', '1'] });
  try {
    const timingsOf = async (body) => {
      const evs = events((await curlChat(fake, body)).stdout.toString());
      return { ...evs.at(-1).timings, text: evs.map((e) => e.choices[0].delta.content ?? '').join('') };
    };
    const long = 'a question long enough to span a good number of tokens in the prompt';
    const first = await timingsOf(chatBody(long));
    assert.equal(first.cache_n, 0);
    const total = first.prompt_n;

    const again = await timingsOf(chatBody(long));
    assert.deepEqual([again.cache_n, again.prompt_n], [total - 1, 1], 'all but the last token is reused');

    // A follow-up turn starts with the whole previous exchange.
    const turn = { messages: [{ role: 'user', content: long }, { role: 'assistant', content: again.text }, { role: 'user', content: 'and then?' }] };
    const follow = await timingsOf(chatBody('', turn));
    assert.ok(follow.cache_n >= total, `cache_n ${follow.cache_n} covers the first prompt of ${total}`);
    assert.ok(follow.prompt_n > 0);

    const off = await timingsOf(chatBody(long, { cache_prompt: false }));
    assert.deepEqual([off.cache_n, off.prompt_n], [0, total], 'cache_prompt false processes everything');
    const other = await timingsOf(chatBody('something else'));
    assert.ok(other.cache_n < 8, `only the chat template's opening is shared, not ${other.cache_n} tokens`);
  } finally {
    await fake.stop();
  }
});

test('the slot context: capped at the training context, a longer prompt answers 400, a full context stops with "length"', async () => {
  const model = ggufHeader({ name: 'tiny', blockCount: 2, embeddingLength: 64, headCount: 2, contextLength: 128, tokenCount: 300 });
  const fake = await startFake({ model, env: { FAKE_LLAMA_TOKENS: '200' }, extraArgs: ['-np', '2', '--ctx-size', '4096'] });
  try {
    assert.match(fake.output(), /the slot context \(2048\) exceeds the training context of the model \(128\) - capping/);
    const huge = 'x'.repeat(4 * 200);
    const { stdout } = await curlChat(fake, chatBody(huge), ['-w', '\n%{http_code}']);
    const lines = stdout.toString().trimEnd().split('\n');
    assert.equal(lines.at(-1), '400');
    const { error } = JSON.parse(lines[0]);
    assert.equal(error.type, 'exceed_context_size_error');
    assert.equal(error.n_ctx, 128);
    assert.ok(error.n_prompt_tokens > 128);

    const evs = events((await curlChat(fake, chatBody('short', { max_tokens: 0 }))).stdout.toString());
    const last = evs.at(-1);
    assert.equal(last.choices[0].finish_reason, 'length', 'the context filled up before 200 tokens');
    assert.equal(last.timings.prompt_n + last.timings.cache_n + last.timings.predicted_n, 128);
  } finally {
    await fake.stop();
  }
});

test('requests the model cannot serve answer 500 server_error, as the real server does', async () => {
  const fake = await startFake();
  try {
    const cases = [
      { name: 'an image without a projector', messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } }] }], status: 500, message: /image input is not supported/ },
      { name: 'audio without a projector', messages: [{ role: 'user', content: [{ type: 'input_audio', input_audio: { data: 'AAAA', format: 'wav' } }] }], status: 500, message: /audio input is not supported/ },
      { name: 'a role that is not a string', messages: [{ role: 7, content: 'hi' }], status: 500, message: /type must be string/ },
      { name: 'messages that are not an array', messages: 'hi', status: 400 },
    ];
    for (const c of cases) {
      const { stdout } = await curlChat(fake, chatBody('', { messages: c.messages }), ['-w', '\n%{http_code}']);
      const lines = stdout.toString().trimEnd().split('\n');
      assert.equal(Number(lines.at(-1)), c.status, c.name);
      const { error } = JSON.parse(lines[0]);
      assert.equal(error.type, c.status === 500 ? 'server_error' : 'invalid_request_error', c.name);
      if (c.message) assert.match(error.message, c.message, c.name);
    }
  } finally {
    await fake.stop();
  }
});

test('with LLAMA_API_KEY every path but /health needs the bearer key', async () => {
  const key = 'k'.repeat(64);
  const fake = await startFake({ env: { LLAMA_API_KEY: key }, extraArgs: ['--embedding'] });
  try {
    const invalid = { error: { code: 401, message: 'Invalid API Key', type: 'authentication_error' } };
    for (const p of ['/health', '/v1/health']) assert.equal((await fetch(`${fake.base}${p}`)).status, 200, p);
    const cases = [
      { name: 'no key', headers: {}, status: 401 },
      { name: 'a wrong key', headers: { Authorization: `Bearer ${key.slice(1)}x` }, status: 401 },
      { name: 'the key without Bearer', headers: { Authorization: key }, status: 401 },
      { name: 'the bearer key', headers: { Authorization: `Bearer ${key}` }, status: 200 },
    ];
    for (const c of cases) {
      const res = await fetch(`${fake.base}/v1/chat/completions`, {
        method: 'POST', headers: { 'Content-Type': 'application/json', ...c.headers }, body: chatBody('hi'),
      });
      assert.equal(res.status, c.status, c.name);
      if (c.status === 401) assert.deepEqual(await res.json(), invalid, c.name);
      else await res.text();
    }
    for (const p of ['/embedding', '/props', '/v1/models']) {
      const res = await fetch(`${fake.base}${p}`, { method: p === '/embedding' ? 'POST' : 'GET', body: p === '/embedding' ? '{"input":[1]}' : undefined });
      assert.equal(res.status, 401, p);
    }
    const res = await fetch(`${fake.base}/embedding`, { method: 'POST', headers: { Authorization: `Bearer ${key}` }, body: '{"input":[1]}' });
    assert.equal(res.status, 200);
    assert.doesNotMatch(fake.output(), new RegExp(key), 'the key is not in its output');
  } finally {
    await fake.stop();
  }
});

test('SIGTERM ends it with status 0 within about 50 ms, open streams included', async () => {
  const fake = await startFake({ env: { FAKE_LLAMA_TOKENS: '1000', FAKE_LLAMA_TOKEN_DELAY_MS: '50' } });
  const streaming = curlChat(fake, chatBody('hi'));
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await fake.stop(), { code: 0, signal: null });
  assert.ok(fake.stopMs < 150, `stopped after ${fake.stopMs} ms`);
  assert.notEqual((await streaming).code, 0, 'the stream was cut');
});

test('answers may hold U+FFFD, as byte tokens of a real model do', async () => {
  const fake = await startFake({ env: { FAKE_LLAMA_TOKENS: '300' } });
  try {
    const evs = events((await curlChat(fake, chatBody('hi'))).stdout.toString());
    assert.ok(evs.some((e) => e.choices[0].delta.content?.includes('\uFFFD')));
  } finally {
    await fake.stop();
  }
});

test('records argv, request bodies byte for byte and the most chat requests in flight', async () => {
  const fake = await startFake({ env: { FAKE_LLAMA_TOKENS: '4', FAKE_LLAMA_TOKEN_DELAY_MS: '150' } });
  try {
    assert.deepEqual(JSON.parse(fs.readFileSync(fake.files.argv, 'utf8')), [exe, ...fake.args]);
    assert.match(fake.output(), new RegExp(`^fake-llama argv: \\[.*"--port","${fake.port}"\\]$`, 'm'));

    const bodies = ['one', 'two', 'three'].map((t) => chatBody(`${t} ✓`));
    const results = await Promise.all(bodies.map((b) => curlChat(fake, b)));
    for (const r of results) assert.equal(r.code, 0);

    // The last chunk can reach curl before the server's thread counts its
    // request as ended: read the record once it has settled (bounded).
    const readStats = () => JSON.parse(fs.readFileSync(fake.files.stats, 'utf8'));
    let stats = readStats();
    for (let i = 0; i < 40 && stats.in_flight !== 0; i++) {
      await new Promise((r) => setTimeout(r, 50));
      stats = readStats();
    }
    assert.deepEqual(stats, { port: fake.port, chat_requests: 3, in_flight: 0, max_in_flight: 3 });
    const logged = fs.readFileSync(fake.files.requests, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(logged.map((l) => l.body).sort(), [...bodies].sort());
    for (const l of logged) assert.equal(l.path, '/v1/chat/completions');
  } finally {
    await fake.stop();
  }
});

test('/embedding returns one deterministic row per input id', async () => {
  const fake = await startFake({ extraArgs: ['--embedding'], env: { FAKE_LLAMA_EMBEDDING_DIM: '8' } });
  const plain = await startFake();
  try {
    const post = (f, body) => run('curl', ['-sS', '-w', '\n%{http_code}', '-H', 'Content-Type: application/json',
      '--data-binary', body, `${f.base}/embedding`]);
    const split = (r) => { const t = r.stdout.toString(); const i = t.lastIndexOf('\n'); return [JSON.parse(t.slice(0, i)), Number(t.slice(i + 1))]; };

    const [reply, status] = split(await post(fake, '{"add_special_tokens":false,"input":[5,0,42,5]}'));
    assert.equal(status, 200);
    assert.ok(Array.isArray(reply));
    const rows = reply[0].embedding;
    assert.equal(rows.length, 4);
    for (const row of rows) {
      assert.equal(row.length, 8);
      for (const x of row) assert.ok(typeof x === 'number' && x >= -1 && x <= 1 && Math.fround(x) === x);
    }
    assert.deepEqual(rows[3], rows[0]);
    assert.notDeepEqual(rows[1], rows[0]);

    const [empty, emptyStatus] = split(await post(fake, '{"add_special_tokens":false,"input":[]}'));
    assert.equal(emptyStatus, 400);
    assert.deepEqual(empty.error, { code: 400, message: '"input" must not be empty', type: 'invalid_request_error' });
    const [bad, badStatus] = split(await post(fake, '{"input":[1,-2]}'));
    assert.equal(badStatus, 400);
    assert.equal(bad.error.type, 'invalid_request_error');
    const [refused, refusedStatus] = split(await post(plain, '{"input":[1]}'));
    assert.equal(refusedStatus, 501, 'a server started without --embedding refuses');
    assert.equal(refused.error.type, 'not_supported_error');
  } finally {
    await fake.stop();
    await plain.stop();
  }
});

test('the command line: the client\'s flags are accepted, anything else is refused', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-llama-cli-'));
  try {
    const model = path.join(dir, 'q.gguf');
    const proj = path.join(dir, 'mmproj.gguf');
    fs.writeFileSync(model, 'GGUF');
    fs.writeFileSync(proj, 'GGUF');
    const env = { ...process.env, FAKE_LLAMA_ARGV_FILE: path.join(dir, 'argv.json') };
    const cases = [
      { args: ['-m', model, '--port', '8090', '--frobnicate'], stderr: /invalid argument: --frobnicate/ },
      { args: ['-m', model, '--port'], stderr: /--port/ },
      { args: ['-m', model, '-np', 'four'], stderr: /-np/ },
      { args: ['-m', path.join(dir, 'missing.gguf')], stderr: /failed to load model/ },
      { args: ['-m', model, '--mmproj', path.join(dir, 'missing-proj.gguf')], stderr: /projector/ },
      { args: ['--port', '8090'], stderr: /-m/ },
    ];
    for (const c of cases) {
      const r = await run(exe, c.args, { env, timeout: 5000 });
      assert.notEqual(r.code, 0, c.args.join(' '));
      assert.match(r.stderr, c.stderr);
      assert.deepEqual(JSON.parse(fs.readFileSync(env.FAKE_LLAMA_ARGV_FILE, 'utf8')), [exe, ...c.args],
        'a refused command line is still recorded');
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  // The full set the client may pass, with a projector and a decision model's flags.
  const fake = await startFake({ extraArgs: ['-np', '4', '--cont-batching', '--ctx-size', '16384', '-ngl', '99',
    '--embedding', '--batch-size', '512', '--ubatch-size', '512', '--host', '127.0.0.1'] });
  try {
    assert.equal((await fetch(`${fake.base}/health`)).status, 200);
  } finally {
    await fake.stop();
  }
});
