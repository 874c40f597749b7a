// How late a sleeping thread wakes on this machine: sleeps 10 ms at a time
// (a futex wait with a time-out, as an idle relay thread sleeps) and keeps
// how long past the 10 ms each wake came. Forked by bench/relay.mjs; on the
// message "stop" it answers with the quantiles of what it kept, in ms, and
// ends.
const SLEEP_MS = 10
const cell = new Int32Array(new SharedArrayBuffer(4))
const late = []

function sleepOnce() {
  const start = process.hrtime.bigint()
  Atomics.wait(cell, 0, 0, SLEEP_MS)
  late.push(Number(process.hrtime.bigint() - start) / 1e6 - SLEEP_MS)
  // Between sleeps the event loop runs, so "stop" is read.
  setImmediate(sleepOnce)
}

process.on('message', (message) => {
  if (message !== 'stop') return
  const sorted = late.slice().sort((a, b) => a - b)
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? NaN
  process.send({ sleeps: sorted.length, p50: at(0.5), p99: at(0.99), max: sorted.at(-1) ?? NaN }, () => process.exit(0))
})
// The bench gone, the probe goes too.
process.on('disconnect', () => process.exit(0))
sleepOnce()
