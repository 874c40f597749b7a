// The platform simulator: the platform's HTTP API under /vmx, the node
// WebSocket, model files, engine packages and task media on one port, with a
// control API under /_sim and a record of everything it received.

import { existsSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { dirname, join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

import { createAccounts } from './lib/account.mjs';
import { createCatalog } from './lib/catalog.mjs';
import { createDemoWork } from './lib/demo-work.mjs';
import { CONTROL_PREFIX, createControl } from './lib/control.mjs';
import { createEarnings } from './lib/earnings.mjs';
import { createFeedback } from './lib/feedback.mjs';
import { createFiles } from './lib/files.mjs';
import { bodyForRecord, queryObject, readBody, replyForRecord, sendReply, sleep } from './lib/http.mjs';
import { createMedia } from './lib/media.mjs';
import { createNodeSocket, WS_PATH } from './lib/node-ws.mjs';
import { createNodes } from './lib/nodes.mjs';
import { createPackages } from './lib/packages.mjs';
import { createRecorder } from './lib/record.mjs';
import { createApiRouter } from './lib/router.mjs';
import { createScripts, passesThrough, scriptedToReply } from './lib/script.mjs';
import { createSettings } from './lib/settings.mjs';
import { createTasks } from './lib/tasks.mjs';
import { makeTestCertificates } from './lib/tls.mjs';
import { createTokens } from './lib/tokens.mjs';
import { createUpdater, UPDATES_PREFIX } from './lib/updater.mjs';

export { WebSocket } from 'ws';

const API_PREFIX = '/vmx';
const MAX_API_BODY = 16 * 1024 * 1024;
const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

// Where the fake engine programs are: the first of the usual build folders
// that exists (the packages fall back to stand-ins for what is missing).
export function resolveEnginesDir(explicit) {
  if (explicit) return resolve(explicit);
  const candidates = [
    process.env.VELMORASTIC_BUILD_DIR && join(process.env.VELMORASTIC_BUILD_DIR, 'tools/fake-engines'),
    join(repoRoot, 'build/tools/fake-engines'),
    join(repoRoot, 'build-asan/tools/fake-engines'),
  ].filter(Boolean);
  return candidates.find((dir) => existsSync(dir)) || candidates[0];
}

export async function startSimulator({ port = 0, host = '127.0.0.1', https = false, enginesDir, prebuildPackages = true, demoWork = false } = {}) {
  const startedAt = performance.now();
  let origin = '';
  const ctx = { origin: () => origin };
  ctx.recorder = createRecorder(() => Math.round((performance.now() - startedAt) * 10) / 10);
  ctx.scripts = createScripts();
  ctx.tokens = createTokens();
  ctx.files = createFiles(ctx);
  ctx.accounts = createAccounts(ctx);
  ctx.settings = createSettings(ctx);
  ctx.catalog = createCatalog(ctx);
  ctx.enginesDir = resolveEnginesDir(enginesDir);
  ctx.packages = createPackages(ctx, { enginesDir: ctx.enginesDir });
  ctx.earnings = createEarnings(ctx);
  ctx.feedback = createFeedback(ctx);
  ctx.nodes = createNodes();
  ctx.media = createMedia(ctx);
  ctx.nodeSocket = createNodeSocket(ctx);
  ctx.tasks = createTasks(ctx);
  ctx.updater = createUpdater(ctx);
  // demoWork: true, or {intervalMs, firstAfterMs} to pace it (tests)
  ctx.demoWork = createDemoWork(ctx, typeof demoWork === 'object' ? demoWork : {});
  if (demoWork) ctx.demoWork.start();
  const control = createControl(ctx);
  const api = createApiRouter(ctx, [
    ...ctx.accounts.routes, ...ctx.settings.routes, ...ctx.catalog.routes, ...ctx.packages.routes,
    ...ctx.earnings.routes, ...ctx.feedback.routes, ...ctx.nodes.routes, ...ctx.updater.routes,
  ]);
  const pages = createApiRouter(ctx, ctx.accounts.pages);

  ctx.reset = () => {
    ctx.nodeSocket.close(1012, 'simulator reset');
    for (const part of ['recorder', 'scripts', 'tokens', 'accounts', 'settings', 'catalog', 'packages', 'earnings', 'feedback', 'nodes', 'media', 'nodeSocket', 'tasks', 'updater', 'demoWork']) {
      ctx[part].reset();
    }
    ctx.files.resetKnobs();
  };

  async function answerScripted(req, res, entry, scripted) {
    if (scripted.delayMs) await sleep(scripted.delayMs);
    if (scripted.drop) {
      entry.dropped = true;
      req.socket.destroy();
      return true;
    }
    if (passesThrough(scripted)) return false;
    entry.body = bodyForRecord(await readBody(req, MAX_API_BODY));
    const reply = scriptedToReply(scripted);
    sendReply(res, reply);
    entry.status = reply.status;
    entry.reply = replyForRecord(reply);
    return true;
  }

  async function answerApi(req, res, url, entry, router, path) {
    const route = router.find(req.method, path);
    const rawBody = await readBody(req, MAX_API_BODY);
    entry.body = bodyForRecord(rawBody);
    let reply;
    if (!route) {
      const allowed = router.allowed(path);
      reply = allowed.length
        ? { status: 405, json: { code: 40500, message: `方法不允许: ${req.method}` }, headers: { allow: allowed.join(', ') } }
        : { status: 404, json: { code: 40400, message: `接口不存在: ${path}` } };
    } else {
      reply = await router.dispatch(route, { headers: req.headers, query: entry.query, rawBody, where: `${req.method} ${path}` });
    }
    sendReply(res, reply);
    entry.status = reply.status;
    entry.reply = replyForRecord(reply);
  }

  async function onRequest(req, res) {
    const url = new URL(req.url, origin);
    if (url.pathname === CONTROL_PREFIX || url.pathname.startsWith(`${CONTROL_PREFIX}/`)) return control.handle(req, res, url);
    const entry = ctx.recorder.http(req.method, url.pathname, queryObject(url.searchParams), { ...req.headers });
    try {
      const apiPath = url.pathname.startsWith(`${API_PREFIX}/`) ? url.pathname.slice(API_PREFIX.length) : null;
      const scripted = ctx.scripts.take(req.method, apiPath ?? url.pathname);
      if (scripted && (await answerScripted(req, res, entry, scripted))) return;
      if (apiPath) return await answerApi(req, res, url, entry, api, apiPath);
      if (/^\/(files|pkg)\//.test(url.pathname) && ['GET', 'HEAD'].includes(req.method)) return await ctx.files.serve(req, res, url, entry);
      if (url.pathname.startsWith('/media/')) return await ctx.media.serve(req, res, url, entry);
      if (url.pathname.startsWith(UPDATES_PREFIX)) return ctx.updater.serve(req, res, url, entry);
      return await answerApi(req, res, url, entry, pages, url.pathname);
    } catch (e) {
      if (!res.headersSent) sendReply(res, { status: 500, json: { code: 50000, message: e.message } });
      else res.destroy();
      entry.status = entry.status ?? 500;
      entry.error = e.message;
    }
  }

  function onUpgrade(req, socket, head) {
    socket.on('error', () => {});
    const url = new URL(req.url, origin);
    const entry = ctx.recorder.http(req.method, url.pathname, queryObject(url.searchParams), { ...req.headers });
    if (url.pathname !== WS_PATH) {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      entry.status = 404;
      return;
    }
    ctx.nodeSocket.handleUpgrade(req, socket, head, url, entry).catch(() => socket.destroy());
  }

  const tls = https ? makeTestCertificates() : null;
  const server = tls ? createHttpsServer({ key: tls.key, cert: tls.cert }, onRequest) : createHttpServer(onRequest);
  server.on('upgrade', onUpgrade);
  server.on('clientError', (err, socket) => socket.destroy());
  await new Promise((resolveListen, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolveListen);
  });
  const address = server.address();
  const hostText = address.family === 'IPv6' ? `[${address.address}]` : address.address;
  origin = `${tls ? 'https' : 'http'}://${hostText}:${address.port}`;
  const wsOrigin = origin.replace(/^http/, 'ws');

  if (prebuildPackages) {
    setImmediate(() => {
      try {
        ctx.packages.prebuild();
      } catch (e) {
        process.stderr.write(`platform-sim: building engine packages failed: ${e.message}\n`);
      }
    });
  }

  let closed = false;
  return {
    api: `${origin}${API_PREFIX}`,
    ws: `${wsOrigin}${WS_PATH}`,
    control: `${origin}${CONTROL_PREFIX}`,
    ...(tls ? { caFile: tls.caFile } : {}),
    origin,
    port: address.port,
    enginesDir: ctx.enginesDir,
    state: ctx,
    record: () => ctx.recorder.entries(),
    violations: () => ctx.recorder.violations(),
    async close() {
      if (closed) return;
      closed = true;
      ctx.demoWork.stop();
      ctx.nodeSocket.shutdown();
      await new Promise((r) => {
        server.close(() => r());
        server.closeAllConnections();
      });
      if (tls) tls.cleanup();
    },
  };
}
