// Pictures of the page at start in both themes, for a person to look at.
import { afterAll, beforeAll, expect, it } from 'vitest';
import type { Browser } from 'playwright-core';
import { artifactPath, launchBrowser, openPage } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

it.each(['light', 'dark'] as const)('the page at start in the %s theme', async (theme) => {
  const s = await openPage(browser, { storage: { brask_theme: theme }, viewport: { width: 1000, height: 700 } });
  await s.bridge.until((b) => b.commands().includes('get_clipboard_text'));
  await expect.poll(() => s.page.locator('[data-context="clipboard"]').textContent()).toBe('hello');
  await s.page.evaluate(() => document.fonts.ready);
  await s.page.waitForTimeout(400); // let the entry animations settle
  const file = artifactPath(`page-start-${theme}.png`);
  await s.page.screenshot({ path: file });
  console.log(`screenshot: ${file}`);
  await s.close();
});
