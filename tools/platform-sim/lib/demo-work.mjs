// Work for the demo: the platform hands an online node a gentle stream of
// tasks for the models it serves, as the real one does once a model has
// passed its quality check, so a new user sees the earnings move without
// driving the task API. Off unless asked for: a test sends what it asks for
// and nothing more.

const TICK_MS = 500;

export function createDemoWork(ctx, { intervalMs = 12000, firstAfterMs = 2000 } = {}) {
  let timer = null;
  // connection id -> {nextAt, turn}: when its next task goes, and whose turn it is
  const plans = new Map();

  function tick() {
    const now = Date.now();
    const seen = new Set();
    for (const { conn } of ctx.nodeSocket.connections()) {
      const models = ctx.nodeSocket.servingModels(conn);
      if (!models.length) {
        plans.delete(conn);
        continue;
      }
      seen.add(conn);
      let plan = plans.get(conn);
      if (!plan) {
        plan = { nextAt: now + firstAfterMs, turn: 0 };
        plans.set(conn, plan);
      }
      if (now < plan.nextAt) continue;
      const model = models[plan.turn % models.length];
      plan.turn += 1;
      plan.nextAt = now + intervalMs;
      try {
        ctx.tasks.send({ count: 1, model, conn });
      } catch {
        // the connection went meanwhile; the next tick sees it gone
      }
    }
    for (const conn of plans.keys()) if (!seen.has(conn)) plans.delete(conn);
  }

  return {
    start() {
      if (timer) return;
      timer = setInterval(tick, TICK_MS);
      timer.unref?.();
    },
    stop() {
      clearInterval(timer);
      timer = null;
      plans.clear();
    },
    running: () => timer !== null,
    reset() {
      plans.clear();
    },
  };
}
