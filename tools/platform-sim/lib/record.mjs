// The record of everything the simulator received and sent, in arrival order.
// Entries are the fixed contract of GET /_sim/record; checks and tests read them.

export function createRecorder(clock) {
  let entries = [];
  let violations = [];

  return {
    // An HTTP exchange: pushed on arrival so the order is the arrival order,
    // completed when the answer has been sent.
    http(method, path, query, headers) {
      const entry = { kind: 'http', method, path, query, headers, body: null, status: null, reply: null, t: clock() };
      entries.push(entry);
      return entry;
    },
    wsIn(frame, connId, raw) {
      const entry = { kind: 'ws-in', frame, t: clock(), conn: connId };
      if (raw !== undefined) entry.raw = raw;
      entries.push(entry);
      return entry;
    },
    wsOut(frame, connId) {
      const entry = { kind: 'ws-out', frame, t: clock(), conn: connId };
      entries.push(entry);
      return entry;
    },
    // What the client sent that the platform would not accept. Kept apart
    // from the record so the record keeps its two entry kinds.
    violation(where, problem) {
      violations.push({ t: clock(), where, problem });
    },
    entries: () => entries,
    violations: () => violations,
    reset() {
      entries = [];
      violations = [];
    },
  };
}

// Picks entries by the optional filters of GET /_sim/record.
export function filterRecord(entries, { kind, path, type } = {}) {
  return entries.filter((e) =>
    (!kind || e.kind === kind) &&
    (!path || (e.kind === 'http' && e.path === path)) &&
    (!type || (e.kind !== 'http' && e.frame && e.frame.type === type)));
}
