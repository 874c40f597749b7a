// Earnings, statistics and withdrawals per account. Successful task results
// credit the account of the node that sent them, so the demo earns.

import { ok, fail, CODE_BAD_REQUEST } from './http.mjs';

const CODE_NO_PAYOUT_ACCOUNT = 40003;
const CODE_AMOUNT_REFUSED = 40005;
const PAGE_SIZE = '20';

export function createEarnings(ctx) {
  let ledgers;
  let nextWithdrawalId;
  let options;
  reset();

  function reset() {
    ledgers = new Map();
    nextWithdrawalId = 5001;
    // A withdrawal stays "pending" this long, then ends with `withdrawOutcome`.
    options = { settleAfterMs: 2000, withdrawOutcome: 'completed', failReason: '微信零钱账户异常' };
  }

  function ledger(userId) {
    if (!ledgers.has(userId)) {
      ledgers.set(userId, { currentEarnings: 0, totalEarned: 0, totalWithdrawn: 0, withdrawals: [], stats: new Map() });
    }
    return ledgers.get(userId);
  }

  function settle(l) {
    const now = Date.now();
    for (const w of l.withdrawals) {
      if (w.status === 'pending' && now - w.requestedAt >= options.settleAfterMs) {
        if (options.withdrawOutcome === 'failed') {
          w.status = 'failed';
          w.failReason = options.failReason;
          l.currentEarnings = round(l.currentEarnings + Number(w.amount));
          l.totalWithdrawn = round(l.totalWithdrawn - Number(w.amount));
        } else {
          w.status = 'completed';
          w.transferNo = `SIMTX${w.id}`;
          w.withdrawnAt = isoNow();
        }
      }
    }
  }

  const routes = [
    {
      method: 'GET', path: '/supplier-client/earnings/summary', auth: true,
      handle: ({ user }) => {
        const l = ledger(user.userId);
        settle(l);
        return ok({ currentEarnings: l.currentEarnings, totalEarned: l.totalEarned, totalWithdrawn: l.totalWithdrawn });
      },
    },
    {
      method: 'GET', path: '/supplier-client/earnings/stats', auth: true,
      handle: ({ user }) => {
        const l = ledger(user.userId);
        const products = [...l.stats.values()].map((s) => ({ ...s, earnings: round(s.earnings) }));
        return ok({ totalCount: products.reduce((n, p) => n + p.successCount, 0), products });
      },
    },
    {
      method: 'POST', path: '/supplier-client/earnings/withdraw', auth: true, body: { amount: 'string' }, exactBody: true,
      handle: ({ body, user }) => withdraw(user, body.amount),
    },
    {
      method: 'GET', path: '/supplier-client/earnings/withdrawals', auth: true, query: ['page', 'pageSize'],
      handle: ({ query, user, where }) => {
        if (query.pageSize !== PAGE_SIZE) ctx.recorder.violation(where, `pageSize is "${query.pageSize}", expected ${PAGE_SIZE}`);
        if (!/^\d+$/.test(query.page)) return fail(CODE_BAD_REQUEST, `页码无效: ${query.page}`, 400);
        const l = ledger(user.userId);
        settle(l);
        const page = Number(query.page);
        const size = Number(query.pageSize) || 20;
        const from = Math.max(0, page - 1) * size;
        const items = l.withdrawals.slice(from, from + size).map(withdrawalItem);
        return ok({ total: l.withdrawals.length, page, pageSize: size, items });
      },
    },
  ];

  function withdraw(user, amountText) {
    if (!/^\d+(\.\d{1,2})?$/.test(amountText)) return fail(CODE_BAD_REQUEST, '提现金额格式错误');
    if (user.wechatPayStatus !== 'active') return fail(CODE_NO_PAYOUT_ACCOUNT, '请先绑定提现微信');
    const limits = ctx.settings.get().remoteConfig.withdrawal;
    const amount = Number(amountText);
    const l = ledger(user.userId);
    settle(l);
    if (amount < limits.minAmount) return fail(CODE_AMOUNT_REFUSED, `单笔提现不能低于 ${limits.minAmount} 元`);
    if (amount > limits.singleMaxAmount) return fail(CODE_AMOUNT_REFUSED, `单笔提现不能超过 ${limits.singleMaxAmount} 元`);
    const today = isoNow().slice(0, 10);
    const todays = l.withdrawals.filter((w) => w.createdAt.startsWith(today) && w.status !== 'failed').reduce((s, w) => s + Number(w.amount), 0);
    if (todays + amount > limits.dailyMaxAmount) return fail(CODE_AMOUNT_REFUSED, `今日提现已超过 ${limits.dailyMaxAmount} 元上限`);
    if (amount > l.currentEarnings) return fail(CODE_AMOUNT_REFUSED, '可提现余额不足');
    const w = {
      id: nextWithdrawalId++, amount: amount.toFixed(2), status: 'pending', transferNo: null, failReason: null,
      snapshotBalance: l.currentEarnings.toFixed(2), periodStart: null, periodEnd: null, withdrawnAt: null,
      createdAt: isoNow(), requestedAt: Date.now(),
    };
    l.withdrawals.unshift(w);
    l.currentEarnings = round(l.currentEarnings - amount);
    l.totalWithdrawn = round(l.totalWithdrawn + amount);
    return ok({ withdrawalId: w.id });
  }

  return {
    routes,
    reset,
    // Credits one successful task result of a model to an account.
    credit(userId, model, result, task) {
      if (!model) return;
      const price = model.prices[0];
      const l = ledger(userId);
      let usage;
      let amount;
      if (price.billingUnit === 'token') {
        usage = (result.promptTokens || 0) + (result.completionTokens || 0);
        amount = ((result.promptTokens || 0) * price.inputPrice + (result.completionTokens || 0) * price.outputPrice) / 1000;
      } else if (price.billingUnit === 'char') {
        usage = task && typeof task.text === 'string' ? [...task.text].length : 0;
        amount = (usage / 1000) * price.inputPrice;
      } else {
        usage = 1;
        amount = price.inputPrice;
      }
      const s = l.stats.get(model.productCode) || { productCode: model.productCode, billingUnit: price.billingUnit, successCount: 0, usage: 0, earnings: 0 };
      s.successCount += 1;
      s.usage += usage;
      s.earnings += amount;
      l.stats.set(model.productCode, s);
      l.currentEarnings = round(l.currentEarnings + amount);
      l.totalEarned = round(l.totalEarned + amount);
    },
    configure(patch) {
      const extra = Object.keys(patch).filter((k) => !['userId', 'currentEarnings', 'totalEarned', 'totalWithdrawn', 'settleAfterMs', 'withdrawOutcome', 'failReason'].includes(k));
      if (extra.length) throw new Error(`unknown earnings settings: ${extra.join(', ')}`);
      for (const key of ['settleAfterMs', 'withdrawOutcome', 'failReason']) if (key in patch) options[key] = patch[key];
      const userIds = patch.userId ? [patch.userId] : ctx.accounts.users().map((u) => u.userId);
      for (const id of userIds) {
        const l = ledger(id);
        for (const key of ['currentEarnings', 'totalEarned', 'totalWithdrawn']) if (key in patch) l[key] = patch[key];
      }
      return { options, ledgers: userIds.map((id) => ({ userId: id, ...summaryOf(ledger(id)) })) };
    },
  };
}

function summaryOf(l) {
  return { currentEarnings: l.currentEarnings, totalEarned: l.totalEarned, totalWithdrawn: l.totalWithdrawn, withdrawals: l.withdrawals.length };
}

function withdrawalItem(w) {
  return {
    id: w.id, amount: w.amount, status: w.status, transferNo: w.transferNo, failReason: w.failReason, snapshotBalance: w.snapshotBalance,
    periodStart: w.periodStart, periodEnd: w.periodEnd, withdrawnAt: w.withdrawnAt, createdAt: w.createdAt,
  };
}

function round(x) {
  return Math.round(x * 10000) / 10000;
}

export function isoNow() {
  return new Date().toISOString().slice(0, 19);
}
