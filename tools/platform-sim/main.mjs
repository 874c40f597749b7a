#!/usr/bin/env node
// Command line of the platform simulator: prints one JSON line with its base
// URLs and serves until SIGTERM or SIGINT.

import { parseArgs } from 'node:util';
import { startSimulator } from './sim.mjs';

const usage = 'usage: node tools/platform-sim/main.mjs [--port N] [--host ADDR] [--https] [--engines DIR] [--demo-work]';

let args;
try {
  args = parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      host: { type: 'string', default: '127.0.0.1' },
      https: { type: 'boolean', default: false },
      engines: { type: 'string' },
      'demo-work': { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
  }).values;
} catch (e) {
  process.stderr.write(`${e.message}\n${usage}\n`);
  process.exit(2);
}
if (args.help) {
  process.stdout.write(`${usage}\n`);
  process.exit(0);
}
const port = Number(args.port);
if (!Number.isInteger(port) || port < 0 || port > 65535) {
  process.stderr.write(`bad --port ${args.port}\n${usage}\n`);
  process.exit(2);
}

const sim = await startSimulator({ port, host: args.host, https: args.https, enginesDir: args.engines, demoWork: args['demo-work'] });
const line = { api: sim.api, ws: sim.ws, control: sim.control };
if (sim.caFile) line.caFile = sim.caFile;
// The handlers go in before the line: whoever reads it may stop us at once.
let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  await sim.close();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdout.write(`${JSON.stringify(line)}\n`);

