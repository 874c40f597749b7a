// Task media: GET of task input media and PUT of task products, as object
// storage would serve them at the URLs that task frames name.

import { createHash } from 'node:crypto';
import { readBody } from './http.mjs';

const MAX_UPLOAD = 256 * 1024 * 1024;

// Generated bodies go out in pieces of this size, each after the client took
// the one before, so a body of gigabytes never sits in memory.
const GENERATED_PIECE = 64 * 1024;

// What object storage answers to a PUT whose signature it does not accept:
// 403 with an XML error document longer than any client should quote whole.
function accessDeniedXml(key) {
  const requestId = 'SIM' + createHash('sha256').update(key).digest('hex').slice(0, 13).toUpperCase();
  return '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>AccessDenied</Code>' +
    '<Message>Request has expired or the signature does not match the one calculated for this upload.</Message>' +
    `<Key>${key}</Key><RequestId>${requestId}</RequestId><HostId>${'x'.repeat(120)}</HostId>` +
    '<StringToSign>PUT\n\nimage/png\n</StringToSign></Error>';
}

export function createMedia(ctx) {
  let store = new Map(); // key -> {bytes, contentType, sha256, uploaded}
  let generated = new Map(); // key -> {size, contentType, chunked, sent}
  let uploads = { forbid: 0 }; // forbid: PUTs still to refuse with 403 (-1: all)

  function put(key, bytes, contentType, uploaded = false) {
    const item = { bytes, contentType, sha256: createHash('sha256').update(bytes).digest('hex'), uploaded, at: Date.now() };
    store.set(key, item);
    return item;
  }

  // A body of `size` filler bytes, announced (Content-Length) or chunked.
  function serveGenerated(req, res, item, entry) {
    const headers = { 'content-type': item.contentType };
    if (!item.chunked) headers['content-length'] = item.size;
    res.writeHead(200, headers);
    entry.status = 200;
    entry.reply = { generated: item.size, chunked: item.chunked };
    if (req.method === 'HEAD') return res.end();
    const piece = Buffer.alloc(GENERATED_PIECE, 0x5a);
    let left = item.size;
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, piece.length);
        left -= n;
        item.sent += n;
        if (!res.write(n === piece.length ? piece : piece.subarray(0, n))) return void res.once('drain', pump);
      }
      res.end();
    };
    res.on('close', () => { left = 0; });
    pump();
  }

  async function serve(req, res, url, entry) {
    const key = decodeURIComponent(url.pathname.slice('/media/'.length));
    const where = `${req.method} /media/${key}`;
    const gen = generated.get(key);
    if (gen && (req.method === 'GET' || req.method === 'HEAD')) return serveGenerated(req, res, gen, entry);
    if (req.method === 'PUT') {
      const bytes = await readBody(req, MAX_UPLOAD);
      const contentType = req.headers['content-type'];
      if (!contentType) ctx.recorder.violation(where, 'upload without Content-Type');
      if (bytes.length === 0) ctx.recorder.violation(where, 'empty upload');
      const sha256 = createHash('sha256').update(bytes).digest('hex');
      entry.body = { bytes: bytes.length, sha256, contentType: contentType || null };
      if (uploads.forbid !== 0) {
        if (uploads.forbid > 0) uploads.forbid -= 1;
        const xml = accessDeniedXml(key);
        res.writeHead(403, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(xml) });
        res.end(xml);
        entry.status = 403;
        entry.reply = xml;
        return;
      }
      const item = put(key, bytes, contentType || null, true);
      res.writeHead(200, { etag: `"${item.sha256.slice(0, 32)}"`, 'content-length': 0 });
      res.end();
      entry.status = 200;
      entry.reply = null;
      return;
    }
    const item = store.get(key);
    if (!item || (req.method !== 'GET' && req.method !== 'HEAD')) {
      const text = item ? 'method not allowed' : 'NoSuchKey';
      const status = item ? 405 : 404;
      res.writeHead(status, { 'content-type': 'text/plain', 'content-length': Buffer.byteLength(text) });
      res.end(text);
      entry.status = status;
      entry.reply = text;
      return;
    }
    res.writeHead(200, { 'content-type': item.contentType || 'application/octet-stream', 'content-length': item.bytes.length });
    res.end(req.method === 'GET' ? item.bytes : undefined);
    entry.status = 200;
    entry.reply = { bytes: item.bytes.length, contentType: item.contentType };
  }

  return {
    serve,
    put,
    // A body of `size` bytes made while it is sent (never held); `sent` counts what went out.
    generate(key, { size, contentType = 'application/octet-stream', chunked = false }) {
      if (!(Number.isSafeInteger(size) && size >= 0)) throw new Error('size must be a whole number of bytes');
      generated.set(key, { size, contentType, chunked: !!chunked, sent: 0 });
      return { key, size, chunked: !!chunked, url: `${ctx.origin()}/media/${key}` };
    },
    generated: (key) => {
      const g = generated.get(key);
      return g ? { size: g.size, chunked: g.chunked, sent: g.sent } : null;
    },
    get: (key) => store.get(key) || null,
    list: () => [...store].map(([key, v]) => ({ key, bytes: v.bytes.length, contentType: v.contentType, sha256: v.sha256, uploaded: v.uploaded })),
    // {"forbid": N} refuses the next N uploads (-1: every one, 0: none) with 403 and an XML body.
    configureUploads(b) {
      if ('forbid' in b) {
        const n = b.forbid === true ? -1 : b.forbid === false || b.forbid === null ? 0 : b.forbid;
        if (!Number.isInteger(n) || n < -1) throw new Error('forbid must be an integer >= -1 or a boolean');
        uploads.forbid = n;
      }
      return { ...uploads };
    },
    reset() {
      store = new Map();
      generated = new Map();
      uploads = { forbid: 0 };
    },
  };
}
