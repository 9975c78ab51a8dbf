// The desktop context: the 2.5 s poll of the active window and the
// clipboard, and what the page makes of their answers.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { FakeBridge, fail, launchBrowser, openPage } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const tags = (page: Page) => page.locator('.context-tag').allTextContents();
const tag = (page: Page, which: 'app' | 'title' | 'clipboard') => page.locator(`[data-context="${which}"]`).textContent();

describe('desktop context', () => {
  it('cuts the clipboard preview to 30 characters and shows "Empty" for nothing', async () => {
    const bridge = new FakeBridge();
    let clipboard = '';
    bridge.answer('get_clipboard_text', () => clipboard);
    const s = await openPage(browser, { bridge, clock: true });
    const cases: [string, string][] = [
      ['a'.repeat(31), `${'a'.repeat(30)}...`],
      ['b'.repeat(30), 'b'.repeat(30)],
      ['', 'Empty'],
      ['  padded text \n', 'padded text'],
      [`  ${'c'.repeat(31)}  `, `${'c'.repeat(30)}...`],
      ['   ', 'Empty'],
      [`${'d'.repeat(29)}🍄 tail`, `${'d'.repeat(29)}...`], // never half an emoji
    ];
    const seen: [string, string | null][] = [];
    for (const [text, shown] of cases) {
      clipboard = text;
      const before = bridge.callsOf('get_clipboard_text').length;
      await s.page.clock.runFor(2500);
      await bridge.until((b) => b.callsOf('get_clipboard_text').length > before, 'the next poll');
      await expect.poll(() => tag(s.page, 'clipboard')).toBe(shown);
      seen.push([text, await tag(s.page, 'clipboard')]);
    }
    expect(seen).toEqual(cases);
    await s.close();
  });

  it('shows "Desktop" and "Screen" for empty names, "Unreadable" for a failed clipboard read, and keeps values when the window probe fails', async () => {
    const bridge = new FakeBridge();
    const consoleErrors: string[] = [];
    bridge.answer('get_active_window', { app_name: '', os: 'linux', window_title: '' });
    bridge.answer('get_clipboard_text', fail('Clipboard read failed: no display'));
    const s = await openPage(browser, { bridge, clock: true });
    s.page.on('console', (m) => m.type() === 'error' && consoleErrors.push(m.text()));
    await expect.poll(() => tags(s.page)).toEqual(['Desktop', 'Screen', 'Unreadable']);

    bridge.answer('get_active_window', { app_name: 'firefox', os: 'linux', window_title: 'Docs' });
    bridge.answer('get_clipboard_text', 'copied');
    await s.page.clock.runFor(2500);
    await expect.poll(() => tags(s.page)).toEqual(['firefox', 'Docs', 'copied']);

    // A failing window probe keeps what was shown and skips the clipboard this time.
    bridge.answer('get_active_window', fail('probe failed'));
    bridge.answer('get_clipboard_text', 'not read');
    const clipboardReads = bridge.callsOf('get_clipboard_text').length;
    const probes = bridge.callsOf('get_active_window').length;
    await s.page.clock.runFor(2500);
    await bridge.until((b) => b.callsOf('get_active_window').length > probes);
    await s.page.waitForTimeout(100);
    expect(await tags(s.page)).toEqual(['firefox', 'Docs', 'copied']);
    expect(bridge.callsOf('get_clipboard_text')).toHaveLength(clipboardReads);
    expect(consoleErrors.some((t) => t.startsWith('Window context scraping error:'))).toBe(true);
    await s.close();
  });

  it('polls every 2.5 s without waiting for a slow answer, and asks only what the platform supports', async () => {
    const bridge = new FakeBridge({
      get_platform_info: {
        os: 'linux',
        supportsActiveWindowContext: false,
        supportsClipboardContext: true,
        supportsAccessibilitySettings: true,
        hideInAppTitlebarWhenWindowed: true,
      },
    });
    const slow = bridge.hold('get_clipboard_text');
    const s = await openPage(browser, { bridge, clock: true });
    await slow.called();
    for (let i = 0; i < 2; i++) await s.page.clock.runFor(2500);
    await bridge.until((b) => b.callsOf('get_clipboard_text').length === 3, 'three overlapping polls');
    expect(bridge.callsOf('check_accessibility_permissions')).toHaveLength(3);
    expect(bridge.commands()).not.toContain('get_active_window');
    expect(await tags(s.page)).toEqual(['Loading...', 'Loading...', 'Empty']);
    slow.release('late');
    await expect.poll(() => tag(s.page, 'clipboard')).toBe('late');
    await s.close();
  });
});
