// Engine packages and their policy. Packages are built at start from the fake
// engine programs of this repository (a shell-script stand-in where a fake is
// not built), as ZIP or tar.gz, with a top folder or flat, and with the bad
// variants that installation must refuse.

import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join, posix } from 'node:path';
import { buildTarGz, buildZip } from './archive.mjs';
import { bufferBlob } from './blob.mjs';
import { ok, fail, CODE_NOT_FOUND } from './http.mjs';

export const PLATFORM = 'linux';
export const ARCH = 'x64';
const GPU_BACKENDS = ['cuda', 'vulkan', 'cpu'];

// engine type -> what its package holds; program paths are relative to the
// kind folder, as the client's engine program table names them on Linux.
export const ENGINES = {
  llama_cpp: { kindDir: 'llama', exeName: 'llama-server', version: 'b5000', buildNo: 5000, format: 'zip', layout: 'flat' },
  audio_cpp: { kindDir: 'audiocpp', exeName: 'audiocpp_server', version: '0.3.1', buildNo: 31, format: 'zip', layout: 'top-folder' },
  rapidocr_onnx: { kindDir: 'rapidocr', exeName: 'python/bin/python3', version: '1.4.0', buildNo: 140, format: 'tar.gz', layout: 'top-folder' },
  crispasr_cpp: { kindDir: 'crispasr', exeName: 'crispasr', version: '0.2.0', buildNo: 20, format: 'tar.gz', layout: 'flat' },
  sd_cpp: { kindDir: 'sd_cpp', exeName: 'sd-cli', version: 'master-412', buildNo: 412, format: 'zip', layout: 'flat' },
};

export const VARIANTS = ['good', 'zip-slip', 'absolute', 'outside-symlink', 'missing-exe', 'wrong-sha256', 'failing-exe', 'zip-bomb', 'truncated'];
// The zip-bomb variant's extra entry: zeros that pack to under 1 MB.
export const BOMB_ENTRY = { name: 'velmorastic-sim-bomb.bin', size: 200 * 1024 * 1024 };
// Paths the bad variants aim at; a sound install never creates them.
export const BAD_ENTRY_TARGETS = {
  zipSlip: '../velmorastic-sim-zip-slip.txt',
  absolute: '/tmp/velmorastic-sim-absolute-entry.txt',
  symlinkName: 'velmorastic-sim-outside',
  symlinkTarget: '/tmp',
  throughSymlink: 'velmorastic-sim-outside/velmorastic-sim-through-symlink.txt',
};

const SETTING_KEYS = ['variant', 'format', 'layout', 'buildNo', 'version', 'absent', 'emptyPackages'];

export function createPackages(ctx, { enginesDir }) {
  let settings;
  let built = new Map(); // `${engineType}|${backend}` -> {files}
  reset();

  function reset() {
    settings = Object.fromEntries(Object.entries(ENGINES).map(([type, e]) => [type, {
      variant: 'good', format: e.format, layout: e.layout, buildNo: e.buildNo, version: e.version, absent: false, emptyPackages: false,
    }]));
    built = new Map();
  }

  function programFile(name) {
    const path = join(enginesDir, name);
    if (existsSync(path)) return { data: readFileSync(path), standIn: false };
    return { data: Buffer.from(standInScript(name)), standIn: true };
  }

  // The files of a kind's folder, relative to it.
  function kindFiles(engineType, variant) {
    const engine = ENGINES[engineType];
    const files = [];
    if (engineType === 'rapidocr_onnx') {
      // The fake interpreter serves the sidecar's protocol itself.
      const python = programFile('ocr-python3');
      files.push({ path: 'python/bin/python3', data: python.data, mode: 0o755, standIn: python.standIn });
      files.push({ path: 'ocr_server.py', data: Buffer.from(OCR_SERVER_SCRIPT), mode: 0o644, standIn: false });
    } else {
      const program = programFile(engine.exeName);
      files.push({ path: engine.exeName, data: program.data, mode: 0o755, standIn: program.standIn });
    }
    files.push({ path: 'README-sim.txt', data: Buffer.from(`${engineType} package built by the Velmorastic platform simulator\n`), mode: 0o644 });
    if (variant === 'missing-exe') return files.filter((f) => f.path !== engine.exeName);
    if (variant === 'failing-exe') {
      return files.map((f) => (f.path === engine.exeName ? { ...f, data: Buffer.from(FAILING_SCRIPT) } : f));
    }
    return files;
  }

  function archiveEntries(engineType, backend, s) {
    const engine = ENGINES[engineType];
    const top = s.layout === 'top-folder'
      ? (engineType === 'llama_cpp' ? `llama-${s.version}-bin-${PLATFORM}-${backend}-${ARCH}` : engine.kindDir)
      : '';
    const entries = [];
    const dirs = new Set();
    const addDirs = (path) => {
      const parts = path.split('/').slice(0, -1);
      for (let i = 1; i <= parts.length; i++) {
        const dir = parts.slice(0, i).join('/');
        if (!dirs.has(dir)) {
          dirs.add(dir);
          entries.push({ name: dir, type: 'dir' });
        }
      }
    };
    for (const f of kindFiles(engineType, s.variant)) {
      const name = top ? posix.join(top, f.path) : f.path;
      addDirs(name);
      entries.push({ name, type: 'file', data: f.data, mode: f.mode });
    }
    const evil = Buffer.from('written by a package entry that a sound install refuses\n');
    if (s.variant === 'zip-slip') entries.push({ name: BAD_ENTRY_TARGETS.zipSlip, type: 'file', data: evil });
    if (s.variant === 'absolute') entries.push({ name: BAD_ENTRY_TARGETS.absolute, type: 'file', data: evil });
    if (s.variant === 'outside-symlink') {
      entries.push({ name: BAD_ENTRY_TARGETS.symlinkName, type: 'symlink', target: BAD_ENTRY_TARGETS.symlinkTarget });
      entries.push({ name: BAD_ENTRY_TARGETS.throughSymlink, type: 'file', data: evil });
    }
    if (s.variant === 'zip-bomb') entries.push({ name: BOMB_ENTRY.name, type: 'file', data: Buffer.alloc(BOMB_ENTRY.size), mode: 0o644 });
    return entries;
  }

  function build(engineType, backend) {
    const key = `${engineType}|${backend}`;
    if (built.has(key)) return built.get(key);
    const s = settings[engineType];
    const ext = s.format === 'zip' ? 'zip' : 'tar.gz';
    // The name tells builds apart, so a partial download never meets other content.
    const layoutSuffix = s.layout === ENGINES[engineType].layout ? '' : `-${s.layout}`;
    const suffix = `${layoutSuffix}${s.variant === 'good' ? '' : `-${s.variant}`}`;
    const whole = pack(s.format, archiveEntries(engineType, backend, s));
    const archives = [{
      fileName: `${engineType}-${s.version}-${PLATFORM}-${backend}-${ARCH}${suffix}.${ext}`,
      // Published damaged: the policy's sha256 is that of the cut bytes.
      bytes: s.variant === 'truncated' ? whole.subarray(0, Math.floor(whole.length / 2)) : whole,
    }];
    // Like the upstream CUDA builds, the CUDA runtime comes as a second file.
    if (engineType === 'llama_cpp' && backend === 'cuda') {
      archives.push({
        fileName: `llama_cpp-cudart-${s.version}-${PLATFORM}-cuda-${ARCH}${suffix}.${ext}`,
        bytes: pack(s.format, [{ name: 'libcudart.so.12', type: 'file', data: Buffer.from('stand-in CUDA runtime\n'), mode: 0o644 }]),
      });
    }
    const files = archives.map((a, i) => {
      const blob = ctx.files.register('/pkg', bufferBlob(a.fileName, a.bytes, s.format === 'zip' ? 'application/zip' : 'application/gzip'));
      let sha256 = createHash('sha256').update(a.bytes).digest('hex');
      if (s.variant === 'wrong-sha256' && i === 0) sha256 = flipHex(sha256);
      return { fileName: a.fileName, blob, sha256 };
    });
    const result = { files };
    built.set(key, result);
    return result;
  }

  function policy(engineType, backend) {
    const s = settings[engineType];
    const { files } = build(engineType, backend);
    return {
      version: s.version,
      buildNo: s.buildNo,
      exeName: ENGINES[engineType].exeName,
      packages: s.emptyPackages ? [] : files.map((f) => ({ fileName: f.fileName, downloadUrl: ctx.files.urlOf(f.blob), sha256: f.sha256 })),
    };
  }

  const routes = [{
    method: 'GET', path: '/supplier-client/engine-package/policy', auth: true, query: ['engineType', 'platform', 'arch', 'backend'],
    handle: ({ query, where }) => {
      const { engineType, platform, arch, backend } = query;
      if (!(engineType in ENGINES)) return fail(CODE_NOT_FOUND, `未知的引擎类型: ${engineType}`);
      if (platform !== PLATFORM) ctx.recorder.violation(where, `platform is "${platform}", expected "${PLATFORM}"`);
      if (arch !== ARCH) ctx.recorder.violation(where, `arch is "${arch}", expected "${ARCH}"`);
      const expectsAny = engineType === 'rapidocr_onnx';
      if (expectsAny ? backend !== 'any' : !['metal', ...GPU_BACKENDS].includes(backend)) {
        ctx.recorder.violation(where, `backend "${backend}" for ${engineType}`);
      }
      // No package for this device: the platform answers without data.
      const servable = platform === PLATFORM && arch === ARCH && (expectsAny ? backend === 'any' : GPU_BACKENDS.includes(backend));
      if (!servable || settings[engineType].absent) return ok(null);
      return ok(policy(engineType, expectsAny ? 'any' : backend));
    },
  }];

  return {
    routes,
    reset,
    // Builds the CPU packages ahead of the first policy request.
    prebuild() {
      for (const type of Object.keys(ENGINES)) build(type, type === 'rapidocr_onnx' ? 'any' : 'cpu');
    },
    configure(patch) {
      const type = patch.engineType;
      if (!(type in ENGINES)) throw new Error(`unknown engineType ${type}`);
      const extra = Object.keys(patch).filter((k) => k !== 'engineType' && !SETTING_KEYS.includes(k));
      if (extra.length) throw new Error(`unknown package settings: ${extra.join(', ')}`);
      const next = { ...settings[type], ...Object.fromEntries(SETTING_KEYS.filter((k) => k in patch).map((k) => [k, patch[k]])) };
      if (!VARIANTS.includes(next.variant)) throw new Error(`variant must be one of ${VARIANTS.join(', ')}`);
      if (!['zip', 'tar.gz'].includes(next.format)) throw new Error('format must be "zip" or "tar.gz"');
      if (!['flat', 'top-folder'].includes(next.layout)) throw new Error('layout must be "flat" or "top-folder"');
      if (!Number.isSafeInteger(next.buildNo)) throw new Error('buildNo must be an integer');
      if (typeof next.version !== 'string' || !/^[A-Za-z0-9._-]+$/.test(next.version)) throw new Error('version must be a plain word');
      settings[type] = next;
      for (const key of [...built.keys()]) if (key.startsWith(`${type}|`)) built.delete(key);
      return describe(type);
    },
    describe,
    list: () => Object.keys(ENGINES).map(describe),
  };

  function describe(type) {
    const backend = type === 'rapidocr_onnx' ? 'any' : 'cpu';
    const s = settings[type];
    return {
      engineType: type,
      settings: { ...s },
      standIns: kindFiles(type, 'good').filter((f) => f.standIn).map((f) => f.path),
      policy: s.absent ? null : policy(type, backend),
    };
  }
}

function pack(format, entries) {
  return format === 'zip' ? buildZip(entries) : buildTarGz(entries);
}

function flipHex(hex) {
  return (hex[0] === '0' ? '1' : '0') + hex.slice(1);
}

function standInScript(name) {
  return `#!/bin/sh
# Stand-in for ${name}: its fake engine was not built when this package was made.
if [ "$1" = "--version" ]; then
  echo "${name} stand-in (velmorastic platform simulator)"
  exit 0
fi
echo "${name} stand-in: no fake engine was built" >&2
exit 1
`;
}

// The sidecar script of simulator packages: its interpreter (the fake) serves
// the OCR protocol itself, so the script only has to be there.
const OCR_SERVER_SCRIPT = `# OCR sidecar of the Velmorastic platform simulator's package.
# The package's interpreter (tools/fake-engines/ocr-sidecar) serves /healthz and /ocr.
raise SystemExit("run by the simulator package's interpreter only")
`;

const FAILING_SCRIPT = `#!/bin/sh
# A broken engine program: fails its own --version.
echo "broken engine" >&2
exit 3
`;
