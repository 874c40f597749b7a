// A small forwarding HTTP proxy on loopback, as a user's http_proxy /
// https_proxy would name one: plain requests in absolute form are sent on,
// CONNECT opens a tunnel (for https). Each request it carries is recorded.
import http from 'node:http'
import net from 'node:net'

export async function startForwardProxy() {
  const record = []
  const sockets = new Set()
  const server = http.createServer((req, res) => {
    let target
    try {
      target = new URL(req.url)
    } catch {
      res.writeHead(400).end('absolute URL expected')
      return
    }
    record.push({ method: req.method, url: req.url, host: target.host })
    const headers = { ...req.headers }
    delete headers['proxy-connection']
    const upstream = http.request({
      host: target.hostname, port: target.port || 80, method: req.method, path: `${target.pathname}${target.search}`, headers,
    }, (answer) => {
      res.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders)
      answer.pipe(res)
    })
    upstream.on('error', () => {
      if (!res.headersSent) res.writeHead(502).end('upstream failed')
      else res.destroy()
    })
    req.pipe(upstream)
  })
  server.on('connect', (req, client, head) => {
    record.push({ method: 'CONNECT', url: req.url, host: req.url })
    const [host, port] = req.url.split(/:(?=\d+$)/)
    const upstream = net.connect(Number(port), host.replace(/^\[|\]$/g, ''), () => {
      client.write('HTTP/1.1 200 Connection Established\r\n\r\n')
      if (head.length) upstream.write(head)
      upstream.pipe(client)
      client.pipe(upstream)
    })
    upstream.on('error', () => client.destroy())
    client.on('error', () => upstream.destroy())
  })
  server.on('connection', (s) => {
    sockets.add(s)
    s.on('close', () => sockets.delete(s))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const url = `http://127.0.0.1:${server.address().port}`
  return {
    url,
    record: () => record.slice(),
    async close() {
      for (const s of sockets) s.destroy()
      await new Promise((resolve) => server.close(() => resolve()))
    },
  }
}
