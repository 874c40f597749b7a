// Engine processes with the fake llama-server: readiness, both output streams in the engine
// log, no engine left behind (failed start, client killed), port reclaim and the start-up
// sweep. The client side is the engine-host test program, which calls the client's own
// engine code on throw-away folders.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const buildDir = process.env.VELMORASTIC_BUILD_DIR ?? path.join(repo, 'build');
const fakeLlama = path.join(buildDir, 'tools/fake-engines/llama-server');
const host = path.join(buildDir, 'tests/fixtures/engine-host');
const appId = 'com.velmorastic.supply-client';

const missing = [fakeLlama, host].filter((f) => !fs.existsSync(f));
const skip = missing.length ? `not built: ${missing.join(', ')}` : false;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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

function portHeld(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

async function waitFor(check, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await check()) return true;
    if (Date.now() > deadline) return false;
    await sleep(20);
  }
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const state = stat.slice(stat.lastIndexOf(')') + 2)[0];
    return state !== 'Z' && state !== 'X';
  } catch {
    return false;
  }
}

// `pgrep -f` on a program path: the pids of running processes whose command line names it.
function pgrep(program) {
  return new Promise((resolve) => {
    execFile('pgrep', ['-f', program], (err, stdout) => {
      resolve(err ? [] : stdout.trim().split('\n').map(Number).filter((pid) => alive(pid)));
    });
  });
}

// The homes made here, removed once every test has ended.
const homes = [];
after(() => {
  for (const dir of homes) fs.rmSync(dir, { recursive: true, force: true });
});

// A throw-away home: the client's folders, a model file and a private copy of the fake.
function makeHome() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'engine-process-'));
  homes.push(dir);
  const home = {
    dir,
    config: path.join(dir, 'config'),
    data: path.join(dir, 'data'),
    model: path.join(dir, 'model.gguf'),
    engineRoot: path.join(dir, 'data', appId, 'bin'),
    clientLog: path.join(dir, 'config', appId, 'logs', 'Velmorastic.log'),
    engineLog: path.join(dir, 'config', appId, 'logs', 'llama-server.log'),
  };
  fs.writeFileSync(home.model, 'GGUF');
  return home;
}

function installFake(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const exe = path.join(folder, 'llama-server');
  fs.copyFileSync(fakeLlama, exe);
  fs.chmodSync(exe, 0o755);
  return exe;
}

function startFake(exe, home, port, env = {}) {
  const proc = spawn(exe, ['-m', home.model, '--port', String(port)], {
    env: { ...process.env, FAKE_LLAMA_ARGV_FILE: path.join(home.dir, `argv-${port}.json`), ...env },
    stdio: 'ignore',
  });
  return proc;
}

// Runs engine-host; resolves with its output lines once `until` matches a line or it exits.
function runHost(home, args, { env = {}, until } = {}) {
  const proc = spawn(host, args, {
    env: { ...process.env, XDG_CONFIG_HOME: home.config, XDG_DATA_HOME: home.data, ...env },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  let rest = '';
  const done = new Promise((resolve) => {
    proc.stdout.on('data', (chunk) => {
      rest += chunk.toString();
      const parts = rest.split('\n');
      rest = parts.pop();
      for (const line of parts) {
        lines.push(line);
        if (until && until.test(line)) resolve({ proc, lines, code: null });
      }
    });
    proc.on('exit', (code) => resolve({ proc, lines, code }));
  });
  return done;
}

const secondsSinceBoot = () => Math.floor(Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]));
function startedSecondsAfterBoot(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Math.floor(Number(fields[19]) / 100); // USER_HZ is 100 on Linux
}

test('a fake llama-server becomes ready, logs both streams and dies with a killed client', { skip, timeout: 60000 }, async () => {
  const home = makeHome();
  const exe = installFake(path.join(home.dir, 'engines'));
  const port = await freePort();
  const badControl = path.join(home.dir, 'control.json');
  fs.writeFileSync(badControl, '[1]');
  const { proc, lines } = await runHost(
    home,
    ['start', exe, String(port), home.engineLog, '-m', home.model, '--port', String(port)],
    // A side file that is no JSON object makes the fake warn on its standard error at each request.
    { env: { FAKE_LLAMA_READY_DELAY_MS: '5000', FAKE_LLAMA_CONTROL: badControl }, until: /^(ready|error)/ },
  );
  try {
    assert.match(lines.at(-1), /^ready \d+$/);
    const clientLog = fs.readFileSync(home.clientLog, 'utf8');
    assert.match(clientLog, new RegExp(`engine spawned \\(generation 1, port ${port}\\), waiting ready \\(window 30s\\)`));
    assert.match(clientLog, new RegExp(`engine ready on port ${port}`));
    const engineLog = fs.readFileSync(home.engineLog, 'utf8');
    assert.match(engineLog, /fake-llama argv: /);      // standard output
    assert.match(engineLog, /is not a JSON object; ignored/); // standard error
    // The client's own command line names the program too.
    assert.deepEqual((await pgrep(exe)).filter((pid) => pid !== proc.pid), [Number(lines.at(-1).split(' ')[1])]);
  } finally {
    proc.kill('SIGKILL');
  }
  await new Promise((r) => (proc.exitCode !== null || proc.signalCode ? r() : proc.on('exit', r)));
  await sleep(1000);
  assert.deepEqual(await pgrep(exe), []);
});

test('a never-ready fake fails the start and leaves no process', { skip, timeout: 60000 }, async () => {
  const home = makeHome();
  const exe = installFake(path.join(home.dir, 'engines'));
  const port = await freePort();
  const { lines, code } = await runHost(
    home,
    ['start', '--window', '60', exe, String(port), home.engineLog, '-m', home.model, '--port', String(port)],
    { env: { FAKE_LLAMA_NEVER_READY: '1', VELMORASTIC_TIME_SCALE: '0.02' } },
  );
  assert.equal(code, 1);
  assert.equal(lines.at(-1), `error 引擎 60s 内未就绪（http://127.0.0.1:${port}/health）`);
  assert.deepEqual(await pgrep(exe), []);
  assert.equal(await portHeld(port), false);
});

test('a stray fake from the engine root is reclaimed, a foreign holder is left alone', { skip, timeout: 60000 }, async () => {
  const home = makeHome();
  const exe = installFake(path.join(home.engineRoot, 'llama'));
  const port = await freePort();
  const stray = startFake(exe, home, port);
  assert.ok(await waitFor(() => portHeld(port), 10000));
  const reclaimed = await runHost(home, ['reclaim', String(port)], { env: { VELMORASTIC_TIME_SCALE: '0.02' } });
  assert.equal(reclaimed.code, 0);
  assert.deepEqual(reclaimed.lines, [`report: 回收孤儿引擎 PID=${stray.pid} 端口=${port}`, 'ok']);
  assert.equal(await portHeld(port), false);
  assert.match(fs.readFileSync(home.clientLog, 'utf8'), new RegExp(`引擎孤儿 PID=${stray.pid} 回收完成，端口 ${port} 已释放`));

  const foreignPort = await freePort();
  const foreign = spawn('python3', ['-m', 'http.server', String(foreignPort), '--bind', '127.0.0.1'], { stdio: 'ignore' });
  try {
    assert.ok(await waitFor(() => portHeld(foreignPort), 10000));
    const refused = await runHost(home, ['reclaim', String(foreignPort)]);
    const foreignExe = fs.readlinkSync(`/proc/${foreign.pid}/exe`);
    assert.equal(refused.code, 1);
    assert.deepEqual(refused.lines, [
      `error 端口 ${foreignPort} 被非Velmorastic进程占用（PID ${foreign.pid}，${foreignExe}），请手动处理`,
    ]);
    assert.ok(alive(foreign.pid));
    assert.equal(await portHeld(foreignPort), true);
  } finally {
    foreign.kill('SIGKILL');
  }
});

test('the start-up sweep ends fakes left in the engine root only', { skip, timeout: 60000 }, async () => {
  const home = makeHome();
  const inside = installFake(path.join(home.engineRoot, 'llama'));
  const outside = installFake(path.join(home.dir, 'elsewhere'));
  const orphanPort = await freePort();
  const foreignPort = await freePort();
  const orphan = startFake(inside, home, orphanPort);
  const foreign = startFake(outside, home, foreignPort);
  try {
    assert.ok(await waitFor(() => portHeld(orphanPort), 10000));
    assert.ok(await waitFor(() => portHeld(foreignPort), 10000));
    // The client starts in a later second, as the process table counts seconds.
    const orphanSecond = startedSecondsAfterBoot(orphan.pid);
    assert.ok(await waitFor(() => secondsSinceBoot() > orphanSecond, 2000));

    const swept = await runHost(home, ['sweep'], { env: { VELMORASTIC_TIME_SCALE: '0.02' } });
    assert.equal(swept.code, 0);
    assert.deepEqual(swept.lines, [`report: 启动清扫孤儿引擎 PID=${orphan.pid}: ${inside}`]);
    const log = fs.readFileSync(home.clientLog, 'utf8');
    assert.match(log, new RegExp(`启动清扫: PID=${orphan.pid} .*（上一会话残留）`));
    assert.match(log, /启动清扫完成：命中 1 个孤儿引擎/);
    assert.ok(await waitFor(() => !alive(orphan.pid), 1000));
    assert.ok(alive(foreign.pid));
  } finally {
    orphan.kill('SIGKILL');
    foreign.kill('SIGKILL');
  }
});

test('a fake started in the same second as the client is left alone', { skip, timeout: 60000 }, async () => {
  const home = makeHome();
  const inside = installFake(path.join(home.engineRoot, 'llama'));
  // Start both early in one second, so the client cannot cross into the next.
  assert.ok(await waitFor(() => Number(fs.readFileSync('/proc/uptime', 'utf8').split(' ')[0]) % 1 < 0.2, 2000));
  const fake = startFake(inside, home, await freePort());
  try {
    const swept = await runHost(home, ['sweep']);
    const fakeSecond = startedSecondsAfterBoot(fake.pid);
    assert.equal(swept.code, 0);
    assert.deepEqual(swept.lines, []);
    assert.match(fs.readFileSync(home.clientLog, 'utf8'), /启动清扫：无孤儿引擎进程/);
    assert.ok(alive(fake.pid), `started in second ${fakeSecond}`);
  } finally {
    fake.kill('SIGKILL');
  }
});
