// Client releases for updater tests: a minisign key pair made on the spot,
// signed packages, and a copy of the client that an update may replace.
//
//   const keys = makeKeyPair(dir)                 // {pubkey (build-setting form), keyLine, secretFile}
//   const pkg = restartProbe(dir, markerFile)     // a "new executable" that records its start
//   const signature = signFile(keys, pkg)         // .minisig text (prehashed; {legacy: true} for "Ed")
//   await sim.setRelease({ version, file: pkg, signature })
import { execFileSync } from 'node:child_process'
import { chmodSync, copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { createHash } from 'node:crypto'
import { join } from 'node:path'
import { clientBinary } from './client.mjs'

export function makeKeyPair(dir, name = 'key') {
  const publicFile = join(dir, `${name}.pub`)
  const secretFile = join(dir, `${name}.sec`)
  execFileSync('minisign', ['-G', '-W', '-f', '-p', publicFile, '-s', secretFile], { stdio: 'ignore' })
  const text = readFileSync(publicFile, 'utf8')
  return { pubkey: Buffer.from(text).toString('base64'), keyLine: text.split('\n')[1], secretFile }
}

export function signFile(keys, file, { legacy = false, trustedComment = 'velmorastic release' } = {}) {
  const out = `${file}.${legacy ? 'legacy' : 'prehashed'}.minisig`
  const args = ['-S', '-s', keys.secretFile, '-m', file, '-x', out, '-t', trustedComment]
  if (legacy) args.push('-l')
  execFileSync('minisign', args, { stdio: 'ignore' })
  return readFileSync(out, 'utf8')
}

// A tiny program standing in for the new client: it writes its arguments to
// `marker` and ends.
export function restartProbe(dir, marker, name = 'new-client') {
  const file = join(dir, name)
  writeFileSync(file, `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\n`)
  return file
}

// A private copy of the client in its own folder.
export function clientCopy(dir) {
  const bin = join(dir, 'bin')
  mkdirSync(bin, { recursive: true })
  const copy = join(bin, 'velmorastic')
  copyFileSync(clientBinary, copy)
  chmodSync(copy, 0o755)
  return copy
}

export function sha256(file) {
  return createHash('sha256').update(readFileSync(file)).digest('hex')
}

export async function setRelease(sim, { version, file, signature, notes = '修复若干问题' }) {
  const res = await fetch(`${sim.control}/updater`, {
    method: 'POST',
    body: JSON.stringify({ version, notes, signature, contentBase64: readFileSync(file).toString('base64') }),
  })
  if (!res.ok) throw new Error(`setting the release failed: ${await res.text()}`)
  return res.json()
}
