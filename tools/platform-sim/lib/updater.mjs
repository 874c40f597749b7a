// Client releases for the self-updater: the update record that
// GET /vmx/supplier-client/updater answers, and the package itself under
// /updates/<name>. Tests put a release in with POST /_sim/updater, signed by
// a key of their own; the simulator signs nothing.

import { createHash } from 'node:crypto';
import { TARGET, TARGET_ARCH } from './settings.mjs';
import { versionLessThan } from './version.mjs';

export const UPDATES_PREFIX = '/updates/';

export function createUpdater(ctx) {
  let release = null; // {version, notes, pubDate, signature, name, bytes}

  function recordOf(r) {
    return {
      version: r.version,
      notes: r.notes,
      pub_date: r.pubDate,
      url: `${ctx.origin()}${UPDATES_PREFIX}${encodeURIComponent(r.name)}`,
      signature: r.signature,
    };
  }

  const routes = [
    {
      method: 'GET', path: '/supplier-client/updater', noAuthHeader: true, query: ['target', 'arch', 'current_version'],
      handle: ({ query, where }) => {
        if (query.target !== TARGET) ctx.recorder.violation(where, `target is "${query.target}", expected "${TARGET}"`);
        if (query.arch !== TARGET_ARCH) ctx.recorder.violation(where, `arch is "${query.arch}", expected "${TARGET_ARCH}"`);
        if (!release || !versionLessThan(query.current_version, release.version)) return { status: 204 };
        return { status: 200, json: recordOf(release) };
      },
    },
  ];

  // GET or HEAD of the package; the record notes its size, not its bytes.
  function serve(req, res, url, entry) {
    const name = decodeURIComponent(url.pathname.slice(UPDATES_PREFIX.length));
    if (!release || name !== release.name || !['GET', 'HEAD'].includes(req.method)) {
      res.writeHead(404, { 'content-length': 0 });
      res.end();
      entry.status = 404;
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': release.bytes.length });
    res.end(req.method === 'HEAD' ? undefined : release.bytes);
    entry.status = 200;
    entry.reply = { bytes: req.method === 'HEAD' ? 0 : release.bytes.length };
  }

  // POST /_sim/updater {version, contentBase64, signature, notes?, pubDate?, name?}; {"absent": true} removes it.
  // In-process callers (benchmarks) may hand a Buffer as `content` instead.
  function configure(b) {
    if (b.absent) {
      release = null;
      return { release: null };
    }
    const hasContent = typeof b.contentBase64 === 'string' || Buffer.isBuffer(b.content);
    if (typeof b.version !== 'string' || !hasContent || typeof b.signature !== 'string') {
      throw new Error('expected {"version", "contentBase64", "signature"}');
    }
    const bytes = Buffer.isBuffer(b.content) ? b.content : Buffer.from(b.contentBase64, 'base64');
    release = {
      version: b.version,
      notes: b.notes ?? null,
      pubDate: b.pubDate ?? null,
      signature: b.signature,
      name: b.name ?? `velmorastic-${b.version}-${TARGET}-${TARGET_ARCH}`,
      bytes,
    };
    return describe();
  }

  function describe() {
    if (!release) return { release: null };
    return { release: recordOf(release), size: release.bytes.length, sha256: createHash('sha256').update(release.bytes).digest('hex') };
  }

  return {
    routes,
    serve,
    configure,
    describe,
    reset() {
      release = null;
    },
  };
}
