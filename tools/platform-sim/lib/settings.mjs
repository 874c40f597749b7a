// The platform's settings for nodes: version policy, remote configuration and
// the concurrency profile. Values change through POST /_sim/settings.

import { ok, badRequest } from './http.mjs';
import { mergePatch } from './merge.mjs';

export const TARGET = 'linux';
export const TARGET_ARCH = 'x86_64';
const PROFILE_BACKENDS = ['metal', 'cuda', 'vulkan', 'cpu'];

export function defaultSettings() {
  return {
    versionPolicy: { minVersion: '0.4.0', latestVersion: '0.4.9', downloadUrl: null },
    remoteConfig: {
      withdrawal: { minAmount: 1.0, singleMaxAmount: 500.0, dailyMaxAmount: 2000.0 },
      heartbeat: { intervalSec: 10, metricIntervalSec: 30 },
      inference: { totalSec: 120 },
      feedbackLogEnabled: true,
      products: [
        { code: 'translate', displayName: '翻译' },
        { code: 'chat', displayName: '对话' },
        { code: 'stt', displayName: '语音识别' },
        { code: 'tts', displayName: '语音合成' },
        { code: 'ocr', displayName: '文字识别' },
        { code: 'decision', displayName: '决策' },
        { code: 'meeting', displayName: '会议纪要' },
        { code: 'image', displayName: '图像生成' },
      ],
    },
    concurrencyProfile: {
      minTokensPerSecond: 16.0,
      emaAlpha: 0.3,
      hysteresisBeats: 3,
      gpuExternalPauseUtil: 90,
      gpuExternalResumeUtil: 50,
      gpuExternalPauseBeats: 3,
      gpuExternalResumeBeats: 4,
      gpuExternalSampleSec: 5,
      vramOverheadMb: 1024,
      idle: { vramRatio: 0.15, modeCap: 16, bandwidthGain: 1.0 },
      full: { vramRatio: 0.85, modeCap: 32, bandwidthGain: 1.0 },
    },
  };
}

export function createSettings(ctx) {
  let settings = defaultSettings();

  const routes = [
    {
      method: 'GET', path: '/supplier-client/version-policy', auth: true, query: ['target', 'arch'],
      handle: ({ query, where }) => {
        if (query.target !== TARGET) ctx.recorder.violation(where, `target is "${query.target}", expected "${TARGET}"`);
        if (query.arch !== TARGET_ARCH) ctx.recorder.violation(where, `arch is "${query.arch}", expected "${TARGET_ARCH}"`);
        const policy = settings.versionPolicy;
        return ok({ ...policy, downloadUrl: policy.downloadUrl ?? `${ctx.origin()}/download/velmorastic-${policy.latestVersion}-linux-x86_64.tar.gz` });
      },
    },
    {
      method: 'GET', path: '/supplier-client/config', auth: true,
      handle: () => ok(settings.remoteConfig),
    },
    {
      method: 'GET', path: '/supplier-client/concurrency-profile', auth: true, query: ['platform', 'backend'],
      handle: ({ query, where }) => {
        if (query.platform !== TARGET) ctx.recorder.violation(where, `platform is "${query.platform}", expected "${TARGET}"`);
        if (!PROFILE_BACKENDS.includes(query.backend)) {
          ctx.recorder.violation(where, `unknown backend "${query.backend}"`);
          return badRequest(`未知的后端: ${query.backend}`);
        }
        return ok(settings.concurrencyProfile);
      },
    },
  ];

  return {
    routes,
    get: () => settings,
    configure(patch) {
      const extra = Object.keys(patch).filter((k) => !(k in settings));
      if (extra.length) throw new Error(`unknown settings: ${extra.join(', ')}`);
      settings = mergePatch(settings, patch);
      return settings;
    },
    reset() {
      settings = defaultSettings();
    },
  };
}
