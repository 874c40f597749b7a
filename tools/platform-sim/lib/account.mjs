// Accounts: SMS and WeChat login, token refresh, the node token, the profile
// and its bindings. The SMS code "123456" logs any phone in.

import { randomBytes } from 'node:crypto';
import { ok, fail, unauthorized, CODE_BAD_REQUEST, CODE_PHONE_TAKEN } from './http.mjs';

export const SMS_CODE = '123456';
const PHONE_PATTERN = /^1\d{10}$/;
const CODE_WRONG_SMS = 40001;
const CODE_BIND_REFUSED = 40003;

export const DEFAULT_WECHAT = Object.freeze({
  // Polls answered "pending" before the scripted outcome.
  pollsUntilSuccess: 2,
  // "success", "expired" or "failed" (with errorKey).
  outcome: 'success',
  errorKey: 'not_bound',
  // The phone of the account a WeChat login enters; null: a WeChat-only account.
  phone: null,
});

export function createAccounts(ctx) {
  let users;
  let wechatStates;
  let bindTickets;
  let wechat;
  let nextUserId;
  let pairs;
  reset();

  function reset() {
    users = new Map();
    wechatStates = new Map();
    bindTickets = new Map();
    wechat = { ...DEFAULT_WECHAT };
    nextUserId = 10001;
    pairs = new Map();
  }

  function createUser(fields) {
    const user = {
      userId: nextUserId++,
      nickname: null,
      phone: null,
      wechatBound: false,
      wechatPayStatus: 'unbound',
      avatarUrl: null,
      ...fields,
    };
    users.set(user.userId, user);
    return user;
  }

  function userByPhone(phone) {
    for (const u of users.values()) if (u.phone === phone) return u;
    return null;
  }

  function wechatUser() {
    if (wechat.phone) {
      const user = userByPhone(wechat.phone) || createUser({ phone: wechat.phone, nickname: nicknameFor(wechat.phone) });
      user.wechatBound = true;
      return user;
    }
    for (const u of users.values()) if (u.wechatBound && !u.phone) return u;
    return createUser({ wechatBound: true, nickname: '微信用户' });
  }

  // The token pair of a login; the refresh token remembers its access token
  // so that a refresh can retire both.
  function issuePair(user) {
    const accessToken = ctx.tokens.issue('access', user.userId);
    if (!ctx.tokens.settings().issueRefreshTokens) return { accessToken };
    const refreshToken = ctx.tokens.issue('refresh', user.userId);
    pairs.set(refreshToken, accessToken);
    return { accessToken, refreshToken };
  }

  function tokenRefused(message) {
    return unauthorized(message, ctx.tokens.settings().rejectWith === 'status');
  }

  const routes = [
    {
      method: 'POST', path: '/auth/supplier/sms/send', noAuthHeader: true, body: { phone: 'string' },
      handle: ({ body }) => (PHONE_PATTERN.test(body.phone) ? ok(null) : fail(CODE_BAD_REQUEST, '手机号格式不正确')),
    },
    {
      method: 'POST', path: '/auth/supplier/login', noAuthHeader: true, body: { code: 'string', phone: 'string' }, exactBody: true, compactOrder: ['code', 'phone'],
      handle: ({ body }) => {
        if (!PHONE_PATTERN.test(body.phone)) return fail(CODE_BAD_REQUEST, '手机号格式不正确');
        if (body.code !== SMS_CODE) return fail(CODE_WRONG_SMS, '验证码错误');
        const user = userByPhone(body.phone) || createUser({ phone: body.phone, nickname: nicknameFor(body.phone) });
        return ok(issuePair(user));
      },
    },
    {
      method: 'POST', path: '/auth/supplier/node-token', auth: true, optionalBody: { },
      handle: ({ user }) => ok({ nodeToken: ctx.tokens.issue('node', user.userId) }),
    },
    {
      method: 'POST', path: '/auth/refresh', body: { refreshToken: 'string' }, noAuthHeader: true,
      handle: ({ body }) => {
        const checked = ctx.tokens.check(body.refreshToken, 'refresh');
        if (!checked.ok) return tokenRefused('refresh token 无效或已过期');
        // Rotation: the used refresh token and its access token are retired.
        ctx.tokens.revoke(body.refreshToken);
        if (pairs.has(body.refreshToken)) ctx.tokens.revoke(pairs.get(body.refreshToken));
        const user = users.get(checked.entry.userId);
        const accessToken = ctx.tokens.issue('access', user.userId);
        const refreshToken = ctx.tokens.issue('refresh', user.userId);
        pairs.set(refreshToken, accessToken);
        return ok({ accessToken, refreshToken });
      },
    },
    {
      method: 'GET', path: '/auth/wechat/authorize', noAuthHeader: true, query: ['role'],
      handle: ({ query }) => {
        if (query.role !== 'supplier') return fail(CODE_BAD_REQUEST, `不支持的角色: ${query.role}`);
        const state = randomBytes(12).toString('hex');
        wechatStates.set(state, { polls: 0, done: false });
        return ok(`${ctx.origin()}/wechat/qr?state=${state}&role=supplier`);
      },
    },
    {
      method: 'GET', path: '/auth/wechat/login-status', noAuthHeader: true, query: ['state'],
      handle: ({ query }) => ok(pollWechat(query.state)),
    },
    {
      method: 'GET', path: '/user/wechat/bind-url', auth: true, query: ['role'],
      handle: ({ query, user }) => bindUrl('/wechat/bind', query.role, user, 'login'),
    },
    {
      method: 'GET', path: '/user/wechat/pay-bind-url', auth: true, query: ['role'],
      handle: ({ query, user }) => bindUrl('/wechat/pay-bind', query.role, user, 'pay'),
    },
    {
      method: 'DELETE', path: '/user/wechat', auth: true,
      handle: ({ user }) => {
        if (!user.wechatBound) return fail(CODE_BIND_REFUSED, '未绑定微信');
        if (!user.phone) return fail(CODE_BIND_REFUSED, '微信是唯一的登录方式，请先绑定手机号');
        user.wechatBound = false;
        return ok(null);
      },
    },
    {
      method: 'DELETE', path: '/user/wechat/pay', auth: true,
      handle: ({ user }) => {
        if (user.wechatPayStatus === 'unbound') return fail(CODE_BIND_REFUSED, '未绑定提现微信');
        user.wechatPayStatus = 'unbound';
        return ok(null);
      },
    },
    {
      method: 'POST', path: '/user/phone/bind', auth: true, body: { code: 'string', phone: 'string' }, exactBody: true, compactOrder: ['code', 'phone'],
      handle: ({ body, user }) => {
        if (!PHONE_PATTERN.test(body.phone)) return fail(CODE_BAD_REQUEST, '手机号格式不正确');
        if (body.code !== SMS_CODE) return fail(CODE_WRONG_SMS, '验证码错误');
        const owner = userByPhone(body.phone);
        if (owner && owner !== user) return fail(CODE_PHONE_TAKEN, '该手机号已注册');
        user.phone = body.phone;
        return ok(null);
      },
    },
    {
      method: 'GET', path: '/supplier-client/me', auth: true,
      handle: ({ user }) => ok(userInfo(user)),
    },
  ];

  function pollWechat(state) {
    const entry = wechatStates.get(state);
    if (!entry || entry.done) return { status: 'failed', errorKey: 'state_invalid' };
    entry.polls += 1;
    if (entry.polls <= wechat.pollsUntilSuccess) return { status: 'pending' };
    entry.done = true;
    if (wechat.outcome === 'expired') return { status: 'expired' };
    if (wechat.outcome === 'failed') return { status: 'failed', errorKey: wechat.errorKey };
    const { accessToken, refreshToken } = issuePair(wechatUser());
    return refreshToken ? { status: 'success', token: accessToken, refreshToken } : { status: 'success', token: accessToken };
  }

  function bindUrl(pagePath, role, user, kind) {
    if (role !== 'supplier') return fail(CODE_BAD_REQUEST, `不支持的角色: ${role}`);
    const ticket = randomBytes(12).toString('hex');
    bindTickets.set(ticket, { userId: user.userId, kind });
    return ok(`${ctx.origin()}${pagePath}?ticket=${ticket}&role=${role}`);
  }

  // The pages behind the URLs the platform hands out; a browser visit stands
  // for the owner scanning the code in WeChat.
  const pages = [
    {
      method: 'GET', path: '/wechat/qr',
      handle: ({ query }) => htmlPage('微信扫码登录（模拟）', `state=${escapeHtml(query.state || '')}；客户端轮询后即登录。`),
    },
    {
      method: 'GET', path: '/wechat/bind',
      handle: ({ query }) => completeBind(query.ticket, (user) => { user.wechatBound = true; }),
    },
    {
      method: 'GET', path: '/wechat/pay-bind',
      handle: ({ query }) => completeBind(query.ticket, (user) => { user.wechatPayStatus = 'active'; }),
    },
  ];

  function completeBind(ticket, apply) {
    const entry = bindTickets.get(ticket);
    if (!entry) return htmlPage('绑定失败', '链接无效或已使用。', 'velmorastic://wechat?wechat_error=state_invalid');
    bindTickets.delete(ticket);
    apply(users.get(entry.userId));
    return htmlPage('绑定成功', '可以回到客户端了。', 'velmorastic://wechat?wechat_bind=success');
  }

  return {
    routes,
    pages,
    reset,
    user: (id) => users.get(id),
    users: () => [...users.values()].map(userInfo),
    configureWechat(patch) {
      for (const key of Object.keys(patch)) {
        if (!(key in DEFAULT_WECHAT)) throw new Error(`unknown wechat setting ${key}`);
      }
      if ('outcome' in patch && !['success', 'expired', 'failed'].includes(patch.outcome)) throw new Error('outcome must be success, expired or failed');
      Object.assign(wechat, patch);
      return { ...wechat };
    },
    // Changes the profile of the account of a phone (or of every account).
    configureAccount(patch) {
      if (patch.registerPhone) {
        if (!userByPhone(patch.registerPhone)) createUser({ phone: patch.registerPhone, nickname: nicknameFor(patch.registerPhone) });
      }
      const targets = patch.phone ? [userByPhone(patch.phone)].filter(Boolean) : [...users.values()];
      for (const user of targets) {
        for (const key of ['nickname', 'wechatBound', 'wechatPayStatus', 'avatarUrl']) {
          if (key in patch) user[key] = patch[key];
        }
      }
      return targets.map(userInfo);
    },
    tokenRefused,
  };
}

function nicknameFor(phone) {
  return `用户${phone.slice(-4)}`;
}

function userInfo(user) {
  return {
    userId: user.userId,
    nickname: user.nickname,
    phone: user.phone,
    phoneBound: user.phone !== null,
    wechatBound: user.wechatBound,
    wechatPayStatus: user.wechatPayStatus,
    avatarUrl: user.avatarUrl,
  };
}

function escapeHtml(s) {
  return s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function htmlPage(title, text, deepLink) {
  const link = deepLink ? `<p><a href="${escapeHtml(deepLink)}">返回客户端</a></p>` : '';
  const html = `<!doctype html><meta charset="utf-8"><title>${escapeHtml(title)}</title><h1>${escapeHtml(title)}</h1><p>${escapeHtml(text)}</p>${link}`;
  return { status: 200, text: html, contentType: 'text/html; charset=utf-8' };
}
