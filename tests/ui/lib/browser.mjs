// Debian's chromium driven by playwright-core, as this machine allows it:
// headless, no sandbox (root), no background networking, an empty profile.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { buildDir } from '../../system/lib/client.mjs'

export const chromiumPath = process.env.VELMORASTIC_CHROMIUM ?? '/usr/bin/chromium'
export const screenshotDir = join(buildDir, 'screenshots')

const flags = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]

// A browser with a fresh profile; close() also removes the profile.
export async function openBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'velmorastic-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: flags,
    viewport: { width: 1100, height: 720 },
  })
  return {
    context,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

export function screenshotPath(name) {
  mkdirSync(screenshotDir, { recursive: true })
  return join(screenshotDir, name)
}
