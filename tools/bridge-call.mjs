#!/usr/bin/env node
// Calls a command of a running client, or prints its events.
//
//   node tools/bridge-call.mjs --url URL NAME [JSON-ARGS]
//       prints the answer's value as JSON; exit 1 on a failure answer
//   node tools/bridge-call.mjs --url URL --listen EVENT [--count N] [--timeout MS]
//       prints each event {"name","payload"} as one JSON line; exit 1 when
//       the timeout passes before N events
//
// URL is the page address the client prints ("UI: http://127.0.0.1:PORT/#token=…");
// VELMORASTIC_UI_URL stands in for --url. Exit 2 on usage or connection errors.
import { BridgeClient } from './bridge-client.mjs'

function usage(message) {
  if (message) console.error(message)
  console.error('usage: bridge-call.mjs --url URL NAME [JSON-ARGS]\n       bridge-call.mjs --url URL --listen EVENT [--count N] [--timeout MS]')
  process.exit(2)
}

function parse(argv) {
  const o = { url: process.env.VELMORASTIC_UI_URL, count: Infinity, timeout: null, positional: [] }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    const value = () => (i + 1 < argv.length ? argv[++i] : usage(`${a} needs a value`))
    if (a === '--url') o.url = value()
    else if (a === '--listen') o.listen = value()
    else if (a === '--count') o.count = Number(value())
    else if (a === '--timeout') o.timeout = Number(value())
    else if (a === '--help' || a === '-h') usage()
    else o.positional.push(a)
  }
  if (!o.url) usage('no --url')
  if (o.listen === undefined && o.positional.length === 0) usage('no command name')
  if (!(o.count > 0)) usage('--count must be positive')
  return o
}

const o = parse(process.argv.slice(2))
let client
try {
  client = await BridgeClient.connect(o.url)
} catch (e) {
  console.error(String(e.message ?? e))
  process.exit(2)
}

if (o.listen !== undefined) {
  let seen = 0
  if (o.timeout !== null) {
    setTimeout(() => {
      console.error(`${seen} of ${o.count} event(s) before the timeout`)
      process.exit(1)
    }, o.timeout)
  }
  client.listen(o.listen, (payload) => {
    process.stdout.write(JSON.stringify({ name: o.listen, payload }) + '\n')
    if (++seen >= o.count) {
      client.close()
      process.exit(0)
    }
  })
  client.socket.on('close', () => {
    console.error('bridge connection closed')
    process.exit(seen >= o.count ? 0 : 1)
  })
} else {
  const [name, argsText] = o.positional
  let args = {}
  if (argsText !== undefined) {
    try {
      args = JSON.parse(argsText)
    } catch (e) {
      usage(`JSON-ARGS is not JSON: ${e.message}`)
    }
  }
  try {
    const answer = await client.invoke(name, args)
    process.stdout.write(JSON.stringify(answer.value) + '\n')
    client.close()
    process.exit(answer.ok ? 0 : 1)
  } catch (e) {
    console.error(String(e.message ?? e))
    process.exit(2)
  }
}
