// Dispatch of the platform API: the checks every endpoint shares (token,
// required query keys, JSON body) run here, in front of the handlers, so a
// handler sees only requests the platform would accept.

import { badRequest, checkFields } from './http.mjs';

export function createApiRouter(ctx, routes) {
  const table = new Map(routes.map((r) => [`${r.method} ${r.path}`, r]));

  function find(method, path) {
    return table.get(`${method} ${path}`) || null;
  }

  function allowed(path) {
    return routes.filter((r) => r.path === path).map((r) => r.method);
  }

  async function dispatch(route, request) {
    const { headers, query, rawBody, where } = request;
    const violation = (problem) => ctx.recorder.violation(where, problem);

    let user = null;
    if (route.auth) {
      const header = headers.authorization;
      const match = typeof header === 'string' ? /^Bearer (.+)$/.exec(header) : null;
      if (!match) {
        violation(header ? `Authorization is not "Bearer <token>": ${header}` : 'missing Authorization header');
        return ctx.accounts.tokenRefused('未登录');
      }
      const checked = ctx.tokens.check(match[1], 'access');
      if (!checked.ok) return ctx.accounts.tokenRefused(checked.reason === 'expired' ? '登录已过期，请重新登录' : '无效的访问令牌');
      user = ctx.accounts.user(checked.entry.userId);
    } else if (route.noAuthHeader && headers.authorization) {
      violation('Authorization header sent where no token belongs');
    }

    for (const key of route.query || []) {
      if (Array.isArray(query[key])) {
        violation(`query key "${key}" given more than once`);
        return badRequest(`参数重复 ${key}`);
      }
      if (typeof query[key] !== 'string' || query[key] === '') {
        violation(`missing query key "${key}"`);
        return badRequest(`缺少参数 ${key}`);
      }
    }

    let body = null;
    if (route.body || route.optionalBody) {
      const text = rawBody.toString('utf8');
      if (text === '' && route.optionalBody) {
        body = {};
      } else {
        if (!/^application\/json\b/i.test(headers['content-type'] || '')) violation(`content type is not application/json: ${headers['content-type'] || '(none)'}`);
        try {
          body = JSON.parse(text);
        } catch {
          violation('body is not JSON');
          return badRequest('请求体不是 JSON');
        }
        const problem = checkFields(body, route.body || route.optionalBody);
        if (problem) {
          violation(problem);
          return badRequest(`请求参数错误: ${problem}`);
        }
        if (route.exactBody) {
          const extra = Object.keys(body).filter((k) => !(k in route.body));
          if (extra.length) violation(`unexpected body keys ${extra.join(', ')}`);
        }
        if (route.compactOrder) {
          const expected = JSON.stringify(Object.fromEntries(route.compactOrder.map((k) => [k, body[k]])));
          if (text !== expected) violation(`body is not the compact form ${expected}: ${text}`);
        }
      }
    }

    return route.handle({ ...request, user, body });
  }

  return { find, allowed, dispatch };
}
