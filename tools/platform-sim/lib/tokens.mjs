// Access, refresh and node tokens: random, issued per login, checked on every
// authorised request and on the WebSocket upgrade, and expiring for real.

import { randomBytes } from 'node:crypto';

const PREFIX = { access: 'at_', refresh: 'rt_', node: 'nt_' };
const HOUR = 3600 * 1000;

export const DEFAULT_TOKEN_SETTINGS = Object.freeze({
  accessTtlMs: 2 * HOUR,
  refreshTtlMs: 30 * 24 * HOUR,
  nodeTtlMs: 24 * HOUR,
  // How an authorised endpoint refuses a bad access token: HTTP 401 with
  // code 40101 ("status"), or HTTP 200 with code 40101 ("code").
  rejectWith: 'status',
  // Whether logins and WeChat logins hand out a refresh token.
  issueRefreshTokens: true,
});

export function createTokens() {
  let tokens = new Map();
  let settings = { ...DEFAULT_TOKEN_SETTINGS };

  function ttl(kind) {
    return settings[`${kind}TtlMs`];
  }

  return {
    settings: () => settings,
    configure(patch) {
      for (const key of ['accessTtlMs', 'refreshTtlMs', 'nodeTtlMs']) {
        if (key in patch) {
          if (!(Number.isInteger(patch[key]) && patch[key] >= 0)) throw new Error(`${key} must be a non-negative integer`);
          settings[key] = patch[key];
        }
      }
      if ('rejectWith' in patch) {
        if (!['status', 'code'].includes(patch.rejectWith)) throw new Error('rejectWith must be "status" or "code"');
        settings.rejectWith = patch.rejectWith;
      }
      if ('issueRefreshTokens' in patch) settings.issueRefreshTokens = Boolean(patch.issueRefreshTokens);
    },
    issue(kind, userId) {
      const token = PREFIX[kind] + randomBytes(24).toString('base64url');
      const now = Date.now();
      tokens.set(token, { kind, userId, issuedAt: now, expiresAt: now + ttl(kind), revoked: false });
      return token;
    },
    // {ok: true, entry} or {ok: false, reason}.
    check(token, kind) {
      const entry = typeof token === 'string' ? tokens.get(token) : undefined;
      if (!entry || entry.kind !== kind) return { ok: false, reason: 'unknown' };
      if (entry.revoked) return { ok: false, reason: 'revoked' };
      if (Date.now() >= entry.expiresAt) return { ok: false, reason: 'expired' };
      return { ok: true, entry };
    },
    revoke(token) {
      const entry = tokens.get(token);
      if (entry) entry.revoked = true;
    },
    // Expires every live token of a kind ("access", "refresh", "node", "all")
    // or one token given by its text; returns how many.
    expire(selector) {
      let n = 0;
      const past = Date.now() - 1;
      for (const [token, entry] of tokens) {
        if (selector === 'all' || selector === entry.kind || selector === token) {
          if (entry.expiresAt > past) n += 1;
          entry.expiresAt = past;
        }
      }
      return n;
    },
    list() {
      const now = Date.now();
      return [...tokens].map(([token, e]) => ({
        token, kind: e.kind, userId: e.userId, expiresAt: e.expiresAt,
        live: !e.revoked && now < e.expiresAt,
      }));
    },
    reset() {
      tokens = new Map();
      settings = { ...DEFAULT_TOKEN_SETTINGS };
    },
  };
}
