// Generated GGUF v3 model files: a real key/value header (architecture, block
// count, embedding length, head counts, a large token array) and deterministic
// filler up to the declared size, produced on the fly at any offset.

import { createHash } from 'node:crypto';
import { makeBlob } from './blob.mjs';

const TYPE_UINT32 = 4;
const TYPE_STRING = 8;
const TYPE_ARRAY = 9;
const BLOCK = 64 * 1024;

export function ggufHeader({ name, arch = 'llama', blockCount, embeddingLength, headCount, headCountKv, contextLength = 4096, tokenCount = 32000 }) {
  const kvs = [
    ['general.architecture', TYPE_STRING, arch],
    ['general.name', TYPE_STRING, name],
    [`${arch}.context_length`, TYPE_UINT32, contextLength],
    [`${arch}.block_count`, TYPE_UINT32, blockCount],
    [`${arch}.embedding_length`, TYPE_UINT32, embeddingLength],
    [`${arch}.attention.head_count`, TYPE_UINT32, headCount],
  ];
  if (headCountKv !== undefined) kvs.push([`${arch}.attention.head_count_kv`, TYPE_UINT32, headCountKv]);
  kvs.push(['tokenizer.ggml.model', TYPE_STRING, 'llama']);
  kvs.push(['tokenizer.ggml.tokens', TYPE_ARRAY, tokenTexts(tokenCount)]);

  const parts = [Buffer.from('GGUF'), u32(3), u64(0), u64(kvs.length)];
  for (const [key, type, value] of kvs) {
    parts.push(str(key), u32(type));
    if (type === TYPE_UINT32) parts.push(u32(value));
    else if (type === TYPE_STRING) parts.push(str(value));
    else parts.push(u32(TYPE_STRING), u64(value.length), ...value.map(str));
  }
  return Buffer.concat(parts);
}

// A GGUF file of `size` bytes; `seed` varies the filler between files.
export function ggufBlob(spec) {
  const header = ggufHeader(spec);
  if (header.length > spec.size) throw new Error(`GGUF ${spec.name}: header of ${header.length} bytes exceeds size ${spec.size}`);
  const bases = new Map();

  function baseBlock(version) {
    if (!bases.has(version)) bases.set(version, pseudoRandom(`${spec.name}#${version}`, BLOCK));
    return bases.get(version);
  }

  // Filler block b is the base block with b stamped into its first 8 bytes,
  // so every offset holds a byte that depends on where it is.
  function fillerAt(offset, length, version) {
    const out = Buffer.allocUnsafe(length);
    let written = 0;
    while (written < length) {
      const at = offset + written;
      const b = Math.floor(at / BLOCK);
      const within = at % BLOCK;
      const n = Math.min(BLOCK - within, length - written);
      baseBlock(version).copy(out, written, within, within + n);
      if (within < 8) {
        const stamp = Buffer.alloc(8);
        stamp.writeUInt32LE(b >>> 0, 0);
        stamp.writeUInt32LE(Math.floor(b / 2 ** 32), 4);
        stamp.copy(out, written, within, Math.min(8, within + n));
      }
      written += n;
    }
    return out;
  }

  function chunkAt(at, len, version) {
    if (at + len <= header.length) return header.subarray(at, at + len);
    if (at >= header.length) return fillerAt(at - header.length, len, version);
    const head = header.subarray(at);
    return Buffer.concat([head, fillerAt(0, len - head.length, version)]);
  }

  const blob = makeBlob({ name: spec.name, size: spec.size, chunkAt });
  blob.headerLength = header.length;
  blob.arch = { arch: spec.arch || 'llama', blockCount: spec.blockCount, embeddingLength: spec.embeddingLength, headCount: spec.headCount, headCountKv: spec.headCountKv };
  return blob;
}

function tokenTexts(count) {
  const out = [];
  const specials = ['<unk>', '<s>', '</s>'];
  for (let i = 0; i < count; i++) {
    if (i < specials.length) out.push(specials[i]);
    else if (i < specials.length + 256) out.push(`<0x${(i - specials.length).toString(16).toUpperCase().padStart(2, '0')}>`);
    else out.push(`▁t${i.toString(36)}`);
  }
  return out;
}

function pseudoRandom(seedText, length) {
  const out = Buffer.alloc(length);
  let counter = 0;
  for (let at = 0; at < length; at += 32) {
    createHash('sha256').update(`${seedText}:${counter++}`).digest().copy(out, at);
  }
  return out;
}

function u32(n) {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(n >>> 0);
  return b;
}

function u64(n) {
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(BigInt(n));
  return b;
}

function str(s) {
  const bytes = Buffer.from(s, 'utf8');
  return Buffer.concat([u64(bytes.length), bytes]);
}
