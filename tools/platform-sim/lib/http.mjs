// Small HTTP helpers shared by the simulator's modules: the envelope the
// platform answers with, body reading and the checks of what the client sends.

export const DOWNLOAD_USER_AGENT =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36';

export const CODE_BAD_REQUEST = 40000;
export const CODE_UNAUTHORIZED = 40101;
export const CODE_NOT_FOUND = 40400;
export const CODE_PHONE_TAKEN = 40904;

// A reply is {status, json} or {status, text, contentType}; handlers return one.
export function ok(data = null) {
  return { status: 200, json: { code: 0, message: 'success', data } };
}

export function fail(code, message, status = 200) {
  return { status, json: { code, message, data: null } };
}

export function unauthorized(message = '登录已过期，请重新登录', asStatus = true) {
  return fail(CODE_UNAUTHORIZED, message, asStatus ? 401 : 200);
}

export function badRequest(message) {
  return fail(CODE_BAD_REQUEST, message, 400);
}

export async function readBody(req, limit = 256 * 1024 * 1024) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new Error(`body larger than ${limit} bytes`);
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

// The JSON of a body when it is JSON, its text otherwise, null when empty.
export function bodyForRecord(buf) {
  if (!buf || buf.length === 0) return null;
  const text = buf.toString('utf8');
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function queryObject(searchParams) {
  const out = {};
  for (const [k, v] of searchParams) {
    if (k in out) out[k] = [].concat(out[k], v);
    else out[k] = v;
  }
  return out;
}

export function sendReply(res, reply) {
  if (res.destroyed || res.headersSent) return;
  const headers = { ...(reply.headers || {}) };
  let payload = '';
  if (reply.json !== undefined) {
    payload = JSON.stringify(reply.json);
    headers['content-type'] = 'application/json; charset=utf-8';
  } else if (reply.text !== undefined) {
    payload = reply.text;
    headers['content-type'] = reply.contentType || 'text/plain; charset=utf-8';
  } else if (reply.bytes !== undefined) {
    payload = reply.bytes;
    headers['content-type'] = reply.contentType || 'application/octet-stream';
  }
  headers['content-length'] = Buffer.byteLength(payload);
  res.writeHead(reply.status, headers);
  res.end(payload);
}

// What the record keeps of a reply: the body as sent.
export function replyForRecord(reply) {
  if (reply.json !== undefined) return reply.json;
  if (reply.text !== undefined) return reply.text;
  if (reply.bytes !== undefined) return { bytes: reply.bytes.length, contentType: reply.contentType || 'application/octet-stream' };
  return null;
}

// Checks a parsed JSON body against {key: type}; returns the first problem.
// Types: 'string', 'nonempty', 'integer', 'integer|null', 'boolean', 'object', 'any'.
export function checkFields(body, spec, { exact = false } = {}) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) return 'body is not a JSON object';
  for (const [key, type] of Object.entries(spec)) {
    if (!(key in body)) return `missing key "${key}"`;
    if (!matchesType(body[key], type)) return `key "${key}" is not ${type}`;
  }
  if (exact) {
    const extra = Object.keys(body).filter((k) => !(k in spec));
    if (extra.length) return `unexpected keys ${extra.join(', ')}`;
  }
  return null;
}

function matchesType(value, type) {
  return type.split('|').some((t) => {
    switch (t) {
      case 'string': return typeof value === 'string';
      case 'nonempty': return typeof value === 'string' && value.length > 0;
      case 'integer': return Number.isInteger(value);
      case 'number': return typeof value === 'number' && Number.isFinite(value);
      case 'boolean': return typeof value === 'boolean';
      case 'object': return value !== null && typeof value === 'object' && !Array.isArray(value);
      case 'array': return Array.isArray(value);
      case 'null': return value === null;
      case 'any': return true;
      default: throw new Error(`unknown type ${t}`);
    }
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
