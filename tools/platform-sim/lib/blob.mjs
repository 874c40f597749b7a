// A blob is a file the simulator serves: its size, validators and a reader of
// any byte range, so that big files are streamed and never held whole.

import { createHash } from 'node:crypto';

const CHUNK = 64 * 1024;

// Wraps a generator of content into a blob. `chunkAt(offset, length)` returns
// the bytes at offset; `version` changes whenever the content is replaced.
export function makeBlob({ name, size, contentType, chunkAt, replace }) {
  let version = 1;
  let modified = new Date(Math.floor(Date.now() / 1000) * 1000);
  let hashOf = null;

  const blob = {
    name,
    size,
    contentType: contentType || 'application/octet-stream',
    get version() { return version; },
    get etag() { return `"${name.replace(/[^A-Za-z0-9._-]/g, '_')}-${size}-v${version}"`; },
    get lastModified() { return modified.toUTCString(); },
    // Chunks of [start, end), end exclusive.
    * read(start = 0, end = size) {
      for (let at = start; at < end; at += CHUNK) {
        yield chunkAt(at, Math.min(CHUNK, end - at), version);
      }
    },
    async sha256() {
      if (hashOf && hashOf.version === version) return hashOf.promise;
      const v = version;
      const promise = (async () => {
        const hash = createHash('sha256');
        let n = 0;
        for (const chunk of blob.read()) {
          hash.update(chunk);
          // Yield now and then so hashing a big file does not stall the server.
          if (++n % 256 === 0) await new Promise((r) => setImmediate(r));
        }
        return hash.digest('hex');
      })();
      hashOf = { version: v, promise };
      return promise;
    },
    // New content of the same name and size: new ETag and Last-Modified.
    replaceContent() {
      version += 1;
      modified = new Date(Math.max(modified.getTime() + 1000, Math.floor(Date.now() / 1000) * 1000));
      if (replace) replace(version);
    },
  };
  return blob;
}

export function bufferBlob(name, buffer, contentType) {
  let data = buffer;
  return makeBlob({
    name,
    size: buffer.length,
    contentType,
    chunkAt: (at, len) => data.subarray(at, at + len),
    // Replacing a fixed buffer flips its last byte: same size, other content.
    replace: () => {
      data = Buffer.from(data);
      if (data.length) data[data.length - 1] ^= 0xff;
    },
  });
}
