// The reference of the relay benchmarks: reads chat streams straight from the
// llama-server, as a platform would get them with no client in between, and
// stamps each token on arrival with the monotonic clock. Runs as its own
// process (forked by bench/relay.mjs), so the benchmark's sink and this
// reader never share an event loop.
//
//   message in:  {port, key, bodies: [chat body…], intervalMs, startAtNs}
//   message out: {ok, result: {streams: [{sent, arrivals: [ns…]}]}} (ns as text)
import { Agent, request } from 'node:http'

const agent = new Agent({ keepAlive: true, maxSockets: Infinity })
const TOKEN = '{"delta":{"content":'
const now = () => process.hrtime.bigint()

function readStream(job, body) {
  const stream = { sent: 0n, arrivals: [] }
  return new Promise((resolve, reject) => {
    const payload = JSON.stringify(body)
    const req = request({
      agent, host: '127.0.0.1', port: job.port, method: 'POST', path: '/v1/chat/completions',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${job.key}`, 'content-length': Buffer.byteLength(payload) },
    }, (res) => {
      if (res.statusCode !== 200) { reject(new Error(`engine answered ${res.statusCode}`)); res.resume(); return }
      let tail = ''
      res.setEncoding('latin1')
      res.on('data', (chunk) => {
        const at = now()
        const text = tail + chunk
        for (let i = text.indexOf(TOKEN); i >= 0; i = text.indexOf(TOKEN, i + TOKEN.length)) stream.arrivals.push(at)
        tail = text.slice(-(TOKEN.length - 1))
      })
      res.on('end', () => resolve(stream))
      res.on('error', reject)
    })
    req.on('socket', (socket) => socket.setNoDelay(true))
    req.on('error', reject)
    stream.sent = now()
    req.end(payload)
  })
}

const sleepUntil = (t) => new Promise((resolve) => setTimeout(resolve, Math.max(0, Number(t - now()) / 1e6)))

async function runJob(job) {
  // Readers started side by side begin together.
  if (job.startAtNs) await sleepUntil(BigInt(job.startAtNs))
  const start = now()
  const pending = []
  for (let i = 0; i < job.bodies.length; i++) {
    if (job.intervalMs > 0 && i > 0) await sleepUntil(start + BigInt(Math.round(i * job.intervalMs * 1e6)))
    pending.push(readStream(job, job.bodies[i]))
  }
  const streams = await Promise.all(pending)
  return { streams: streams.map((s) => ({ sent: String(s.sent), arrivals: s.arrivals.map(String) })) }
}

// Forked: one job a message, answered in kind; kept running between jobs so
// no run pays for the start of a process.
process.on('message', async (job) => {
  try {
    process.send({ ok: true, result: await runJob(job) })
  } catch (e) {
    process.send({ ok: false, error: e.message })
  }
})
process.on('disconnect', () => { agent.destroy(); process.exit(0) })
