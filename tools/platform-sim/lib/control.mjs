// The control API under /_sim (JSON in and out): what tests and the demo use
// to read the record, script the platform and drive the node.

import { checkInvariants } from './check.mjs';
import { filterRecord } from './record.mjs';
import { readBody } from './http.mjs';

export const CONTROL_PREFIX = '/_sim';

export function createControl(ctx) {
  // "METHOD /path" -> handler(body, query); a trailing "*" takes the rest of the path.
  const routes = {
    'GET /record': (_, q) => filterRecord(ctx.recorder.entries(), q),
    'GET /violations': () => ctx.recorder.violations(),
    'GET /check': (_, q) => {
      const result = checkInvariants(ctx.recorder.entries());
      if (q.strict === '1' || q.strict === 'true') {
        const violations = ctx.recorder.violations().map((v) => `${v.where}: ${v.problem}`);
        return { ok: result.ok && violations.length === 0, problems: [...result.problems, ...violations] };
      }
      return result;
    },
    'POST /reset': () => {
      ctx.reset();
      return { ok: true };
    },
    'POST /script': (b) => {
      if (typeof b.endpoint !== 'string' || !Array.isArray(b.replies)) throw new Error('expected {"endpoint": "...", "replies": [...]}');
      return { endpoint: b.endpoint, pending: ctx.scripts.add(b.endpoint, b.replies) };
    },
    'GET /script': () => ctx.scripts.pending(),
    'POST /ws/send': (b) => {
      if ('raw' in b || 'binaryBase64' in b || b.ping) return { sent: ctx.nodeSocket.broadcastRaw(b, b.conn) };
      if (!b.frame || typeof b.frame !== 'object') throw new Error('expected {"frame": {...}}');
      return { sent: ctx.nodeSocket.broadcast(b.frame, b.conn) };
    },
    'POST /ws/policy': (b) => ctx.nodeSocket.setPolicy(b),
    'POST /ws/evict': (b) => ({ sent: ctx.nodeSocket.evict(b, b.conn) }),
    'POST /ws/probe-ack': (b) => ({ sent: ctx.nodeSocket.probeAck(b, b.conn) }),
    'POST /ws/probe-verdict': (b) => ctx.nodeSocket.setProbeVerdict(b),
    'GET /ws/probe-verdict': () => ctx.nodeSocket.probeVerdict(),
    'GET /ws/policy': () => ctx.nodeSocket.policy(),
    'POST /ws/stall': (b) => ({ stalled: ctx.nodeSocket.stall(b.ms) }),
    'POST /ws/resume': () => ({ resumed: ctx.nodeSocket.resume() }),
    'POST /ws/close': (b) => ({ closed: ctx.nodeSocket.close(b.code ?? 1000, b.reason ?? '') }),
    'GET /ws/connections': () => ctx.nodeSocket.connections(),
    'GET /nodes': () => ctx.nodes.list(),
    'POST /tasks': (b) => ctx.tasks.send(b),
    'GET /tasks': () => ctx.tasks.summary(),
    'GET /files': () => ctx.files.list().map((f) => ({ name: f.name, size: f.size, etag: f.etag, url: ctx.files.urlOf(f) })),
    'GET /files/*': async (_, q, name) => {
      const blob = ctx.files.byName(name);
      if (!blob) throw notFound(`no file named ${name}`);
      return ctx.files.describe(blob);
    },
    'POST /files': (b) => ctx.files.configure(b),
    'GET /packages': () => ctx.packages.list(),
    'POST /packages': (b) => ctx.packages.configure(b),
    'GET /catalog': () => ctx.catalog.entries(),
    'POST /catalog': (b) => ctx.catalog.configureRows(b),
    'GET /settings': () => ({ ...ctx.settings.get() }),
    'POST /settings': (b) => {
      const { launchConfig, ...rest } = b;
      const out = { ...ctx.settings.configure(rest) };
      if (launchConfig) out.launchConfig = ctx.catalog.configureLaunch(launchConfig);
      return out;
    },
    'GET /tokens': () => ({ settings: ctx.tokens.settings(), tokens: ctx.tokens.list() }),
    'POST /tokens': (b) => {
      const { expire, ...settings } = b;
      ctx.tokens.configure(settings);
      return { settings: ctx.tokens.settings(), expired: expire ? ctx.tokens.expire(expire) : 0 };
    },
    'POST /wechat': (b) => ctx.accounts.configureWechat(b),
    'GET /updater': () => ctx.updater.describe(),
    'POST /updater': (b) => ctx.updater.configure(b),
    'GET /account': () => ctx.accounts.users(),
    'POST /account': (b) => ctx.accounts.configureAccount(b),
    'POST /earnings': (b) => ctx.earnings.configure(b),
    'GET /media': () => ctx.media.list(),
    'POST /media/generated': (b) => {
      if (typeof b.key !== 'string') throw new Error('expected {"key", "size", "contentType"?, "chunked"?}');
      return ctx.media.generate(b.key, b);
    },
    'GET /media/generated/*': (_, q, key) => {
      const g = ctx.media.generated(key);
      if (!g) throw notFound(`no generated media ${key}`);
      return g;
    },
    'GET /media/*': (_, q, key) => {
      const item = ctx.media.get(key);
      if (!item) throw notFound(`no media ${key}`);
      return { raw: item.bytes, contentType: item.contentType };
    },
    'POST /catalog-files': (b) => ctx.catalog.addFiles(b.model, b.files),
    'POST /catalog-rows': (b) => ctx.catalog.addRow(b),
    'POST /media-uploads': (b) => ctx.media.configureUploads(b),
    'POST /media': (b) => {
      if (typeof b.key !== 'string' || typeof b.contentBase64 !== 'string') throw new Error('expected {"key", "contentBase64", "contentType"}');
      const item = ctx.media.put(b.key, Buffer.from(b.contentBase64, 'base64'), b.contentType || 'application/octet-stream');
      return { key: b.key, bytes: item.bytes.length, sha256: item.sha256, url: `${ctx.origin()}/media/${b.key}` };
    },
  };

  function find(method, path) {
    if (routes[`${method} ${path}`]) return { handler: routes[`${method} ${path}`], rest: null };
    for (const [key, handler] of Object.entries(routes)) {
      const [m, pattern] = key.split(' ');
      if (m !== method || !pattern.endsWith('/*')) continue;
      const prefix = pattern.slice(0, -1);
      if (path.startsWith(prefix) && path.length > prefix.length) return { handler, rest: decodeURIComponent(path.slice(prefix.length)) };
    }
    return null;
  }

  async function handle(req, res, url) {
    const path = url.pathname.slice(CONTROL_PREFIX.length) || '/';
    const found = find(req.method, path);
    let status = 200;
    let out;
    try {
      if (!found) throw notFound(`no control call ${req.method} ${CONTROL_PREFIX}${path}`);
      const text = (await readBody(req, 64 * 1024 * 1024)).toString('utf8');
      let body = {};
      if (text.trim()) {
        try {
          body = JSON.parse(text);
        } catch {
          throw new Error('body is not JSON');
        }
      }
      out = await found.handler(body, Object.fromEntries(url.searchParams), found.rest);
    } catch (e) {
      status = e.status || 400;
      out = { error: e.message };
    }
    if (out && out.raw) {
      res.writeHead(200, { 'content-type': out.contentType || 'application/octet-stream', 'content-length': out.raw.length });
      res.end(out.raw);
      return;
    }
    const payload = JSON.stringify(out ?? null);
    res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(payload) });
    res.end(payload);
  }

  return { handle };
}

function notFound(message) {
  const e = new Error(message);
  e.status = 404;
  return e;
}
