// Feedback and its history, per account.

import { ok } from './http.mjs';
import { isoNow } from './earnings.mjs';

const CONTEXT_KEYS = ['engineBuildNo', 'engineVersion', 'gpuBackend', 'gpuModel', 'loadedModel', 'os', 'vramMb'];

export function createFeedback(ctx) {
  let byUser = new Map();

  const routes = [
    {
      method: 'POST', path: '/api/feedback', auth: true,
      body: { clientVersion: 'string', content: 'string', context: 'string', nodeId: 'integer|null', role: 'string' }, exactBody: true,
      handle: ({ body, user, where }) => {
        checkFeedback(body, (problem) => ctx.recorder.violation(where, problem));
        const list = byUser.get(user.userId) || [];
        list.unshift({ content: body.content, productCode: null, clientVersion: body.clientVersion, createdAt: isoNow(), nodeId: body.nodeId });
        byUser.set(user.userId, list);
        return ok(null);
      },
    },
    {
      method: 'GET', path: '/api/feedback/history', auth: true,
      handle: ({ user }) => ok((byUser.get(user.userId) || []).map(({ content, productCode, clientVersion, createdAt }) => ({ content, productCode, clientVersion, createdAt }))),
    },
  ];

  return {
    routes,
    reset() {
      byUser = new Map();
    },
  };
}

// What the platform expects inside a feedback besides its text.
function checkFeedback(body, violation) {
  if (body.role !== 'supplier') violation(`role is "${body.role}", expected "supplier"`);
  if (body.content !== body.content.trim()) violation('content is not trimmed');
  let context;
  try {
    context = JSON.parse(body.context);
  } catch {
    violation('context is not JSON text');
    return;
  }
  if (context === null || typeof context !== 'object' || Array.isArray(context)) {
    violation('context is not a JSON object');
    return;
  }
  const keys = Object.keys(context);
  if (keys.join(',') !== CONTEXT_KEYS.join(',')) violation(`context keys are ${keys.join(',')}, expected ${CONTEXT_KEYS.join(',')}`);
  if (context.os !== 'linux') violation(`context os is "${context.os}", expected "linux"`);
  if (body.context !== JSON.stringify(context)) violation('context is not compact JSON');
}
