// The page and the native side name the same commands and events: every
// invoke("…") and listen("…") of web/src is a command the native side
// registers or an event it emits, or is on the README's "Not built yet" list;
// and nothing on that list is built already. Reads the sources only.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join, relative } from 'node:path'

const root = join(import.meta.dirname, '../..')

function filesUnder(dir, keep) {
  return readdirSync(dir, { withFileTypes: true, recursive: true })
    .filter((e) => e.isFile() && keep(e.name))
    .map((e) => join(e.parentPath ?? e.path, e.name))
}

// Calls of `fn` with their first argument: a name for a string literal or a
// constant of the file that holds one, null for anything else. A type
// argument (`invoke<{ a: B }>(`) may stand between.
function callsOf(source, fn) {
  const calls = []
  const word = new RegExp(`(?<![\\w.$])${fn}\\b`, 'g')
  for (let m; (m = word.exec(source)); ) {
    let i = m.index + fn.length
    const skipSpace = () => { while (/\s/.test(source[i] ?? '')) i++ }
    skipSpace()
    if (source[i] === '<') {
      for (let depth = 0; i < source.length; i++) {
        if (source[i] === '<') depth++
        else if (source[i] === '>' && source[i - 1] !== '=' && --depth === 0) break
      }
      i++
      skipSpace()
    }
    if (source[i] !== '(') continue
    i++
    skipSpace()
    const literal = /^(['"`])([^'"`$\\]*)\1/.exec(source.slice(i))
    const constant = /^([A-Za-z_$][\w$]*)\s*[,)]/.exec(source.slice(i))
    const value = constant && new RegExp(`\\bconst\\s+${constant[1]}\\s*=\\s*(['"])([^'"]*)\\1`).exec(source)
    calls.push({ name: literal?.[2] ?? value?.[2] ?? null, at: source.slice(0, i).split('\n').length })
  }
  return calls
}

function pageCalls(fn) {
  const files = filesUnder(join(root, 'web/src'), (n) => /\.tsx?$/.test(n) && !/\.test\.tsx?$/.test(n))
    .filter((f) => !f.endsWith(join('web', 'src', 'bridge.ts')) && !f.includes(join('web', 'src', 'testing')))
  return files.flatMap((f) =>
    callsOf(readFileSync(f, 'utf8'), fn).map((c) => ({ ...c, where: `${relative(root, f)}:${c.at}` })))
}

function nativeSources() {
  return filesUnder(join(root, 'src'), (n) => /\.(cpp|h)$/.test(n)).map((f) => readFileSync(f, 'utf8')).join('\n')
}

function nativeCommands(source) {
  return new Set([...source.matchAll(/\badd_(?:sync|async)\(\s*"([^"]+)"/g)].map((m) => m[1]))
}

// emit("name", …) and broadcast("name", …) with a literal, and the named
// constants that hold an event name (`…_event = "name"`).
function nativeEvents(source) {
  const literal = [...source.matchAll(/\b(?:emit|broadcast)\(\s*"([^"]+)"/g)].map((m) => m[1])
  const named = [...source.matchAll(/\b\w+_event\s*=\s*"([^"]+)"/g)].map((m) => m[1])
  return new Set([...literal, ...named])
}

function notBuiltNames() {
  const readme = readFileSync(join(root, 'README.md'), 'utf8')
  const start = readme.indexOf('- Not built yet')
  assert.ok(start >= 0, 'README.md has its "Not built yet" item')
  const rest = readme.slice(start + 2)
  const end = rest.search(/\n(- |\n)/)
  const item = end < 0 ? rest : rest.slice(0, end)
  return new Set([...item.matchAll(/`([^`]+)`/g)].map((m) => m[1]))
}

test('the call finder reads literals through type arguments and lines, and flags other arguments', () => {
  const source = [
    "invoke('a')",
    'listen<{ model: string; ok: boolean }>(\n  "b",\n  (p) => p)',
    'invoke<Record<string, unknown>>(`c`, { x: 1 })',
    'invoke(name)',
    'x.invoke("member is not the page\'s call")',
    "import { invoke } from '../bridge'",
    'reinvoke("d")',
    'invoke<(a: number) => void>("e")',
    "const EVENT = 'f'",
    'listen(EVENT, cb)',
  ].join('\n')
  assert.deepEqual(callsOf(source, 'invoke').map((c) => c.name), ['a', 'c', null, 'e'])
  assert.deepEqual(callsOf(source, 'listen').map((c) => c.name), ['b', 'f'])
})

test('every command the page calls is registered natively or listed as not built yet', () => {
  const calls = pageCalls('invoke')
  assert.ok(calls.length > 10, 'finds the page\'s calls')
  const dynamic = calls.filter((c) => c.name === null).map((c) => c.where)
  assert.deepEqual(dynamic, [], 'command names are literals, so they can be checked')
  const known = nativeCommands(nativeSources())
  const notBuilt = notBuiltNames()
  const missing = [...new Set(calls.filter((c) => !known.has(c.name) && !notBuilt.has(c.name)).map((c) => c.name))]
  assert.deepEqual(missing.sort(), [], 'called by the page, neither registered nor on the README\'s not-built list')
})

test('every event the page listens for is emitted natively or listed as not built yet', () => {
  const calls = pageCalls('listen')
  assert.ok(calls.length > 5, 'finds the page\'s listeners')
  assert.deepEqual(calls.filter((c) => c.name === null).map((c) => c.where), [], 'event names are literals')
  const emitted = nativeEvents(nativeSources())
  const notBuilt = notBuiltNames()
  const missing = [...new Set(calls.filter((c) => !emitted.has(c.name) && !notBuilt.has(c.name)).map((c) => c.name))]
  assert.deepEqual(missing.sort(), [], 'listened for by the page, neither emitted nor on the README\'s not-built list')
})

test('nothing on the not-built list is built already', () => {
  const source = nativeSources()
  const built = new Set([...nativeCommands(source), ...nativeEvents(source)])
  assert.deepEqual([...notBuiltNames()].filter((n) => built.has(n)).sort(), [])
})
