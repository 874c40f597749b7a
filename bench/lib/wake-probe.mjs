// How late a sleeping thread wakes on this machine: sleeps 10 ms at a time
// (a futex wait with a time-out, as an idle relay thread sleeps) and keeps
// how long past the 10 ms each wake came. Forked by bench/relay.mjs; on the
// message "stop" it answers with what it kept (ms late, one a sleep) and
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
  process.send(late, () => process.exit(0))
})
// The bench gone, the probe goes too.
process.on('disconnect', () => process.exit(0))
sleepOnce()
