// Tokenizer throughput on the 1 MB mixed text of the tokenizer test, in one
// run: the client's tokenizer (bench/tokenizer_bench) and the reference
// library, for each tokenizer file. Prints both rates and their ratio.
//
//   node bench/tokenizer-throughput.mjs BENCH_BINARY [REPEAT]
//   (BENCH_BINARY: a release build's bench/tokenizer_bench)
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { Tokenizer } from '@anush008/tokenizers'
import { mixedText, tokenizerFiles } from '../tests/system/lib/tokenizer-texts.mjs'

const [binary, repeatArg] = process.argv.slice(2)
if (!binary) {
  console.error('usage: node bench/tokenizer-throughput.mjs BENCH_BINARY [REPEAT]')
  process.exit(2)
}
const repeat = Number(repeatArg ?? 5)
const root = resolve(import.meta.dirname, '..')
const dir = mkdtempSync(join(tmpdir(), 'tokenizer-bench-'))
try {
  const text = mixedText()
  const textFile = join(dir, 'mixed.txt')
  writeFileSync(textFile, text)
  const bytes = Buffer.byteLength(text)
  for (const [name, relative] of Object.entries(tokenizerFiles)) {
    const file = join(root, relative)
    const tok = Tokenizer.fromFile(file)
    await tok.encode(text, null, { addSpecialTokens: false }) // warm-up
    const start = process.hrtime.bigint()
    let ids = 0
    for (let i = 0; i < repeat; i++) ids = (await tok.encode(text, null, { addSpecialTokens: false })).getIds().length
    const refSeconds = Number(process.hrtime.bigint() - start) / 1e9 / repeat
    const ours = JSON.parse(execFileSync(binary, ['--tokenizer', file, '--file', textFile, '--repeat', String(repeat)]))
    const refRate = bytes / (1024 * 1024) / refSeconds
    console.log(`${name}: client ${ours.mib_per_s.toFixed(2)} MiB/s (${ours.ids} ids), ` +
      `reference ${refRate.toFixed(2)} MiB/s (${ids} ids), ratio ${(ours.mib_per_s / refRate).toFixed(2)}`)
  }
} finally {
  rmSync(dir, { recursive: true, force: true })
}
