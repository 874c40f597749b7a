// Scripted replies: the next answers of one endpoint, set by POST /_sim/script.
// A scripted reply wins over the endpoint's own handling, token checks included,
// and is used once.

import { STATUS_CODES } from 'node:http';
import { CODE_UNAUTHORIZED } from './http.mjs';

const METHODS = new Set(['GET', 'HEAD', 'POST', 'PUT', 'DELETE']);

export function createScripts() {
  let queues = new Map();

  // "DELETE /user/wechat" scripts that method only; "/user/wechat" any method.
  function keyOf(endpoint) {
    const [first, ...rest] = endpoint.trim().split(/\s+/);
    if (rest.length && METHODS.has(first.toUpperCase())) return `${first.toUpperCase()} ${rest.join(' ')}`;
    return endpoint.trim();
  }

  return {
    add(endpoint, replies) {
      const key = keyOf(endpoint);
      const queue = queues.get(key) || [];
      queue.push(...replies.map(validateScriptedReply));
      queues.set(key, queue);
      return queue.length;
    },
    // The next scripted reply for a request, or null.
    take(method, endpoint) {
      for (const key of [`${method} ${endpoint}`, endpoint]) {
        const queue = queues.get(key);
        if (queue && queue.length) return queue.shift();
      }
      return null;
    },
    pending() {
      return Object.fromEntries([...queues].filter(([, q]) => q.length).map(([k, q]) => [k, q.length]));
    },
    reset() {
      queues = new Map();
    },
  };
}

function validateScriptedReply(r) {
  if (r === null || typeof r !== 'object' || Array.isArray(r)) throw new Error('each reply must be an object');
  const known = ['status', 'code', 'message', 'data', 'body', 'contentType', 'headers', 'delayMs', 'drop'];
  const unknown = Object.keys(r).filter((k) => !known.includes(k));
  if (unknown.length) throw new Error(`unknown reply keys: ${unknown.join(', ')}`);
  if ('status' in r && !(Number.isInteger(r.status) && r.status >= 100 && r.status <= 599)) throw new Error('status must be an HTTP status');
  if ('delayMs' in r && !(Number.isInteger(r.delayMs) && r.delayMs >= 0)) throw new Error('delayMs must be a non-negative integer');
  if ('body' in r && typeof r.body !== 'string') throw new Error('body must be a string');
  return r;
}

// True when the scripted reply only delays and leaves the answer to the endpoint.
export function passesThrough(r) {
  return !r.drop && !['status', 'code', 'data', 'body', 'message'].some((k) => k in r);
}

// Turns a scripted reply into the reply the endpoint sends.
export function scriptedToReply(r) {
  const status = r.status ?? 200;
  const headers = r.headers || {};
  if ('body' in r) return { status, text: r.body, contentType: r.contentType, headers };
  if ('code' in r || 'data' in r || 'message' in r) {
    const json = { code: r.code ?? 0 };
    if ('message' in r) json.message = r.message;
    if ('data' in r) json.data = r.data;
    return { status, json, headers };
  }
  // A bare status: the envelope a platform would send with it.
  const code = status === 401 ? CODE_UNAUTHORIZED : status;
  return { status, json: { code, message: STATUS_CODES[status] || 'error' }, headers };
}
