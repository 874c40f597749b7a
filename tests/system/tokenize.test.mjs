// The tokenize command against the reference tokenizer library, on real
// tokenizer files: the ids must be the same on every text, special tokens off.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { Tokenizer } from '@anush008/tokenizers'
import { buildDir, repoRoot } from './lib/client.mjs'
import { mixedText, tokenizerFiles, tokenizerTable } from './lib/tokenizer-texts.mjs'

const run = promisify(execFile)
const tokenizeBinary = join(buildDir, 'tools', 'tokenize', 'tokenize')

async function reference(file, text) {
  const tok = Tokenizer.fromFile(file)
  return (await tok.encode(text, null, { addSpecialTokens: false })).getIds()
}

for (const [name, relative] of Object.entries(tokenizerFiles)) {
  const file = join(repoRoot, relative)
  test(`tokenize equals the reference on the table and the 1 MB text (${name})`, { timeout: 600_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'tokenize-'))
    try {
      const texts = [...tokenizerTable, ['1 MB mixed text', mixedText()]]
      // Texts go through files: an argument cannot hold the large one, nor an empty one everywhere.
      const args = ['--tokenizer', file]
      texts.forEach(([, text], i) => {
        const path = join(dir, `${i}.txt`)
        writeFileSync(path, text)
        args.push('--file', path)
      })
      const { stdout } = await run(tokenizeBinary, args, { maxBuffer: 256 << 20 })
      const lines = stdout.trimEnd().split('\n')
      assert.equal(lines.length, texts.length)
      for (const [i, [label, text]] of texts.entries()) {
        assert.deepEqual(JSON.parse(lines[i]), await reference(file, text), label)
      }
    } finally {
      rmSync(dir, { recursive: true, force: true })
    }
  })
}

test('tokenize takes a text argument and refuses a missing tokenizer file', async () => {
  const file = join(repoRoot, tokenizerFiles.qwen3)
  const { stdout } = await run(tokenizeBinary, ['--tokenizer', file, '--text', '<|im_start|>你好'])
  assert.deepEqual(JSON.parse(stdout), await reference(file, '<|im_start|>你好'))
  await assert.rejects(run(tokenizeBinary, ['--tokenizer', join(repoRoot, 'no-such.json'), '--text', 'x']),
    (e) => e.code === 1 && /tokenize: /.test(e.stderr))
  await assert.rejects(run(tokenizeBinary, ['--text', 'x']), (e) => e.code === 2)
})
