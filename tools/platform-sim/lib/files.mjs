// The download server of model files (/files/) and engine packages (/pkg/):
// HEAD, Range, If-Range, ETag, Last-Modified, 416 and redirects, with fault
// knobs set through POST /_sim/files.

import { DOWNLOAD_USER_AGENT, sleep } from './http.mjs';

// Knobs that fire on the next GET only, unless everyAttempt is set.
const ONE_SHOT = ['dropAfterBytes', 'stallMs', 'status'];
const PERSISTENT = ['throttleBps', 'ignoreRange', 'noLength', 'redirects', 'stallAfterBytes'];
const KNOBS = [...ONE_SHOT, ...PERSISTENT, 'everyAttempt'];

export function createFiles(ctx) {
  const blobs = new Map(); // url path -> blob
  let knobs = new Map(); // name -> knob set

  function register(prefix, blob) {
    blobs.set(`${prefix}/${blob.name}`, blob);
    return blob;
  }

  function byName(name) {
    for (const blob of blobs.values()) if (blob.name === name) return blob;
    return null;
  }

  function urlOf(blob) {
    for (const [path, b] of blobs) if (b === blob) return `${ctx.origin()}${path.split('/').map(encodeURIComponent).join('/')}`;
    return null;
  }

  async function describe(blob) {
    return {
      name: blob.name, size: blob.size, sha256: await blob.sha256(), etag: blob.etag,
      lastModified: blob.lastModified, url: urlOf(blob), knobs: knobs.get(blob.name) || {},
    };
  }

  // POST /_sim/files: knobs for one file; replaceContent changes it in place.
  function configure(patch) {
    const blob = byName(patch.name);
    if (!blob) throw new Error(`no file named ${patch.name}`);
    const extra = Object.keys(patch).filter((k) => !['name', 'replaceContent', 'clear', ...KNOBS].includes(k));
    if (extra.length) throw new Error(`unknown file settings: ${extra.join(', ')}`);
    if (patch.clear) knobs.delete(blob.name);
    const set = { ...(knobs.get(blob.name) || {}) };
    for (const key of KNOBS) {
      if (!(key in patch)) continue;
      if (patch[key] === null || patch[key] === false) delete set[key];
      else set[key] = patch[key];
    }
    for (const key of ['dropAfterBytes', 'stallMs', 'throttleBps', 'redirects', 'stallAfterBytes', 'status']) {
      if (key in set && !(Number.isInteger(set[key]) && set[key] >= 0)) throw new Error(`${key} must be a non-negative integer`);
    }
    if ('status' in set && !(set.status >= 100 && set.status <= 599)) throw new Error('status must be an HTTP status');
    if (Object.keys(set).length) knobs.set(blob.name, set);
    else knobs.delete(blob.name);
    if (patch.replaceContent) blob.replaceContent();
    return describe(blob);
  }

  // The one-shot faults of this request; a one-shot set is used up here.
  function faultsFor(blob, isGet) {
    const set = knobs.get(blob.name);
    if (!set) return {};
    const faults = {};
    for (const key of PERSISTENT) if (key in set) faults[key] = set[key];
    const fires = set.everyAttempt || isGet;
    if (fires) {
      for (const key of ONE_SHOT) if (key in set) faults[key] = set[key];
      if (!set.everyAttempt) {
        for (const key of ONE_SHOT) delete set[key];
        if (!Object.keys(set).length) knobs.delete(blob.name);
      }
    }
    return faults;
  }

  async function serve(req, res, url, entry) {
    const blob = blobs.get(decodeURIComponent(url.pathname));
    const where = `${req.method} ${url.pathname}`;
    if (req.headers.authorization) ctx.recorder.violation(where, 'Authorization header sent to the file server');
    if (req.headers['user-agent'] !== DOWNLOAD_USER_AGENT) ctx.recorder.violation(where, `user-agent is not the download user agent: ${req.headers['user-agent'] || '(none)'}`);
    if (!blob) return finish(res, entry, 404, 'no such file');
    const isGet = req.method === 'GET';
    const faults = faultsFor(blob, isGet);

    const hop = Number(url.searchParams.get('hop') || 0);
    if (faults.redirects && hop < faults.redirects) {
      const next = new URL(url);
      next.searchParams.set('hop', String(hop + 1));
      res.writeHead(302, { location: `${next.pathname}${next.search}`, 'content-length': 0 });
      res.end();
      entry.status = 302;
      entry.reply = { location: `${next.pathname}${next.search}` };
      return;
    }
    if (faults.status) return finish(res, entry, faults.status, `scripted status ${faults.status}`);

    const headers = {
      'content-type': blob.contentType,
      'accept-ranges': 'bytes',
      etag: blob.etag,
      'last-modified': blob.lastModified,
    };
    let start = 0;
    let end = blob.size; // exclusive
    let status = 200;
    const range = faults.ignoreRange ? null : parseRange(req.headers.range, blob.size);
    if (range && honoursIfRange(req.headers['if-range'], blob)) {
      if (range.unsatisfiable) {
        headers['content-range'] = `bytes */${blob.size}`;
        headers['content-length'] = 0;
        res.writeHead(416, headers);
        res.end();
        entry.status = 416;
        entry.reply = { bytes: 0, contentRange: headers['content-range'] };
        return;
      }
      ({ start, end } = range);
      status = 206;
      headers['content-range'] = `bytes ${start}-${end - 1}/${blob.size}`;
    }
    if (!faults.noLength) headers['content-length'] = end - start;
    res.writeHead(status, headers);
    entry.status = status;
    entry.reply = { bytes: 0, contentRange: headers['content-range'] || null, cut: false };
    if (!isGet) {
      res.end();
      return;
    }
    await stream(res, blob, start, end, faults, entry.reply);
  }

  return { register, byName, urlOf, describe, configure, serve, list: () => [...blobs.values()], resetKnobs: () => { knobs = new Map(); } };
}

function finish(res, entry, status, text) {
  res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(text) });
  res.end(text);
  entry.status = status;
  entry.reply = text;
}

// Sends [start, end) with the faults of this request; `sent` counts the body
// bytes that reached the socket.
async function stream(res, blob, start, end, faults, sent) {
  const closed = new Promise((resolve) => res.once('close', resolve));
  let open = true;
  closed.then(() => { open = false; });
  const cutAt = faults.dropAfterBytes ?? Infinity;
  const stallAt = faults.stallMs ? (faults.stallAfterBytes ?? 0) : Infinity;
  let stalled = false;

  const write = (buf) => new Promise((resolve) => {
    if (res.write(buf)) resolve();
    else Promise.race([new Promise((r) => res.once('drain', r)), closed]).then(resolve);
  });

  for (const chunk of blob.read(start, end)) {
    let piece = chunk;
    while (piece.length && open) {
      if (!stalled && sent.bytes >= stallAt) {
        stalled = true;
        await Promise.race([sleep(faults.stallMs), closed]);
        if (!open) break;
      }
      let n = piece.length;
      if (!stalled && stallAt > sent.bytes) n = Math.min(n, stallAt - sent.bytes);
      if (faults.throttleBps) n = Math.min(n, Math.max(1, Math.floor(faults.throttleBps / 10)));
      if (sent.bytes + n > cutAt) n = cutAt - sent.bytes;
      if (n > 0) {
        await write(piece.subarray(0, n));
        sent.bytes += n;
        piece = piece.subarray(n);
        if (faults.throttleBps) await Promise.race([sleep((n / faults.throttleBps) * 1000), closed]);
      }
      if (sent.bytes >= cutAt) {
        // Close the socket gracefully so the bytes written so far still
        // leave, then nothing more: the body is cut at exactly cutAt bytes.
        sent.cut = true;
        const socket = res.socket;
        if (socket) await new Promise((r) => socket.end(r));
        res.destroy();
        return;
      }
    }
    if (!open) return;
  }
  if (open) res.end();
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range; anything else is ignored
// and the whole file is sent.
export function parseRange(header, size) {
  if (typeof header !== 'string') return null;
  const m = /^bytes=(\d*)-(\d*)$/.exec(header.trim());
  if (!m || (m[1] === '' && m[2] === '')) return null;
  if (m[1] === '') {
    const n = Number(m[2]);
    if (n === 0) return { unsatisfiable: true };
    return { start: Math.max(0, size - n), end: size };
  }
  const start = Number(m[1]);
  const last = m[2] === '' ? Infinity : Number(m[2]);
  if (last < start) return null;
  if (start >= size) return { unsatisfiable: true };
  return { start, end: Math.min(last, size - 1) + 1 };
}

// If-Range holds when it names the current ETag (strong comparison) or the
// exact Last-Modified date; otherwise the whole file goes out.
function honoursIfRange(ifRange, blob) {
  if (ifRange === undefined) return true;
  if (ifRange.startsWith('W/')) return false;
  return ifRange === blob.etag || ifRange === blob.lastModified;
}
