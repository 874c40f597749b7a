// Screenshots of the current page at the two window sizes the pages are
// made for; each checks first that nothing sticks out sideways.
import assert from 'node:assert/strict'
import { screenshotPath } from './browser.mjs'

export const SIZES = [
  { width: 1100, height: 720 },
  { width: 1920, height: 1080 },
]

// Elements wider than their scrolling box (text cut or pushed out sideways).
function overflowing() {
  const boxes = [document.documentElement, ...document.querySelectorAll('.main-scroll, .card, .model-card, .box')]
  return boxes
    .filter((el) => el.scrollWidth > el.clientWidth + 1)
    .map((el) => `${el.className || el.tagName}: ${el.scrollWidth} > ${el.clientWidth}`)
}

export async function shootBoth(page, name) {
  const before = page.viewportSize()
  for (const size of SIZES) {
    await page.setViewportSize(size)
    await page.waitForTimeout(150)
    assert.deepEqual(await page.evaluate(overflowing), [], `${name} at ${size.width}×${size.height}`)
    await page.screenshot({ path: screenshotPath(`${name}-${size.width}.png`) })
  }
  if (before) await page.setViewportSize(before)
}
