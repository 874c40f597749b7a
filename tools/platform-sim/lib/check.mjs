// The invariants of GET /_sim/check, read from the record: exactly one
// task_result per task sent, token_stream indexes contiguous from 1, and an
// upload PUT before every success result that names its media key.

export function checkInvariants(entries) {
  const problems = [];
  const tasks = new Map(); // inferenceId -> task frame
  const results = new Map(); // inferenceId -> count
  const streams = new Map(); // inferenceId -> {next, closed}
  const uploads = new Set(); // paths of successful PUTs so far

  for (const e of entries) {
    if (e.kind === 'http') {
      if (e.method === 'PUT' && e.status >= 200 && e.status < 300) uploads.add(e.path);
      continue;
    }
    const f = e.frame;
    if (!f || typeof f !== 'object') continue;
    if (e.kind === 'ws-out' && f.type === 'task') tasks.set(f.inferenceId, f);
    if (e.kind !== 'ws-in') continue;

    if (f.type === 'token_stream') {
      const id = f.inferenceId;
      const s = streams.get(id) || { next: 1, closed: false };
      if (!tasks.has(id)) problems.push(`token_stream for a task never sent: ${id}`);
      if (results.has(id)) problems.push(`token_stream after the task_result of ${id}`);
      if (s.closed) problems.push(`token_stream after isLast for ${id}`);
      if (f.index !== s.next) problems.push(`token_stream index ${f.index} for ${id}, expected ${s.next}`);
      s.next = (Number.isInteger(f.index) ? f.index : s.next) + 1;
      if (f.isLast === true) s.closed = true;
      streams.set(id, s);
    }

    if (f.type === 'task_result') {
      const id = f.inferenceId;
      results.set(id, (results.get(id) || 0) + 1);
      const task = tasks.get(id);
      if (!task) {
        problems.push(`task_result for a task never sent: ${id}`);
        continue;
      }
      if (f.success === true && task.inferenceMode === 'synthesis') {
        if (f.outputMediaKey !== task.outputMediaKey) problems.push(`task_result of ${id} names media key ${JSON.stringify(f.outputMediaKey)}, expected ${JSON.stringify(task.outputMediaKey)}`);
        if (!uploads.has(pathOf(task.outputMediaUrl))) problems.push(`success task_result of ${id} before an upload PUT of ${task.outputMediaKey}`);
      }
    }
  }

  for (const id of tasks.keys()) {
    const n = results.get(id) || 0;
    if (n !== 1) problems.push(n === 0 ? `no task_result for ${id}` : `${n} task_results for ${id}`);
  }
  return { ok: problems.length === 0, problems };
}

function pathOf(url) {
  try {
    return new URL(url).pathname;
  } catch {
    return null;
  }
}
