// The side files of the fake engines (tools/fake-engines/README.md): the knobs
// a fake reads again on every request, and the fake llama-server's chat
// statistics. An engine the client starts keeps them in the client's logs
// folder (the folder of its standard output); a test that names the knobs
// file itself (FAKE_LLAMA_CONTROL) writes there instead.
//
//   setLlamaKnobs(client.paths, { hang: true })
//   writeKnobs(join(home, 'fake-llama.json'), { token_delay_ms: 2 })
//   llamaStats(client.paths, port)?.in_flight
import { readFileSync, renameSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'

// `paths` as clientPaths(home) gives them.
const sideFile = (paths, name) => join(paths.roaming, 'logs', name)
export const llamaKnobsFile = (paths) => sideFile(paths, 'fake-llama.json')
export const llamaStatsFile = (paths, port) => sideFile(paths, `fake-llama-stats-${port}.json`)

// Any fake's knobs file. Whole, through a rename: a fake reading it in
// between never sees half a file.
export function writeKnobs(file, knobs) {
  writeFileSync(`${file}.tmp`, JSON.stringify(knobs))
  renameSync(`${file}.tmp`, file)
}

export const setLlamaKnobs = (paths, knobs) => writeKnobs(llamaKnobsFile(paths), knobs)

// {port, chat_requests, in_flight, max_in_flight}; null while the engine on
// `port` has written none.
export function llamaStats(paths, port) {
  try {
    return JSON.parse(readFileSync(llamaStatsFile(paths, port), 'utf8'))
  } catch {
    return null
  }
}
