// The terminal view on a test page of its own, under the fake bridge: the
// live shell output and its throttled announcements, and the replay of a
// finished command's output.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { inject } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { FakeBridge, launchBrowser, openPage, type PageSession } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

async function openComponents(bridge = new FakeBridge()): Promise<PageSession> {
  const s = await openPage(browser, { bridge, origin: inject('componentOrigin'), waitFor: 'commit', clock: true });
  await s.page.waitForFunction(() => (window as unknown as { __componentsReady?: boolean }).__componentsReady === true);
  // Time moves only when the test moves it.
  await s.page.clock.pauseAt(Date.now() + 5000);
  return s;
}

const mount = (page: Page, props: Record<string, unknown>) =>
  page.evaluate((p) => (window as unknown as { __mountTerminal: (p: unknown) => void }).__mountTerminal(p), props);
const announced = (page: Page) => page.locator('[aria-live="polite"]').textContent();
const screenText = (page: Page) => page.locator('.xterm-rows').innerText();
/** Waits until the page has its shell-output listener in place (the bridge's reply has reached the page). */
async function untilListening(s: PageSession, count = 1) {
  await expect.poll(() => s.bridge.subscribed().filter((e) => e === 'shell-output').length).toBe(count);
  await s.page.waitForTimeout(100);
}
/** Lets the terminal parse and paint what it was given (its writes and paints run on timers). */
const settle = (page: Page) => page.clock.runFor(50);

describe('live terminal', () => {
  it('streams chunks at once and announces the latest line at most every 2 s', async () => {
    const s = await openComponents();
    await mount(s.page, { active: true });
    await untilListening(s);
    const region = s.page.getByRole('region', { name: 'Terminal output' });
    await expect.poll(() => region.count()).toBe(1);
    expect(await s.page.locator('.live-terminal-host').getAttribute('aria-hidden')).toBe('true');
    expect(await announced(s.page)).toBe('Live terminal output started.');
    await settle(s.page);
    expect(await screenText(s.page)).toContain('— live shell output —');

    // A first chunk starts the 2 s period; later chunks join it.
    await s.bridge.emit('shell-output', { chunk: 'compiling a.c\r\n' });
    await settle(s.page);
    expect(await screenText(s.page)).toContain('compiling a.c');
    await s.bridge.emit('shell-output', { chunk: '' }); // empty chunks are skipped
    await s.bridge.emit('shell-output', { chunk: 'compiling b.c\r\nlinking pro' });
    await settle(s.page);
    expect(await screenText(s.page)).toContain('linking pro');
    expect(await announced(s.page)).toBe('Live terminal output started.');

    await s.page.clock.runFor(2000 - 100);
    expect(await announced(s.page)).toBe('Terminal: linking pro');

    // The next period names only what arrived in it, cut to 120 characters.
    await s.bridge.emit('shell-output', { chunk: `gram\r\n${'x'.repeat(200)}\r\n\r\n` });
    await s.page.clock.runFor(1999);
    expect(await announced(s.page)).toBe('Terminal: linking pro');
    await s.page.clock.runFor(1);
    expect(await announced(s.page)).toBe(`Terminal: ${'x'.repeat(119)}…`);

    // Deactivating ends the subscription and drops a pending announcement.
    await s.bridge.emit('shell-output', { chunk: 'late line\n' });
    await mount(s.page, { active: false });
    await expect.poll(() => s.bridge.subscribed().includes('shell-output')).toBe(false);
    expect(await s.page.locator('.live-terminal-wrap').count()).toBe(0);
    await s.page.clock.runFor(3000);
    await s.close();
  });

  it('replays a finished text without listening to the shell', async () => {
    const s = await openComponents();
    await mount(s.page, { active: true, stream: false, initialText: 'first line\n\n\x1b[32msecond\x1b[0m line' });
    await expect.poll(() => announced(s.page)).toBe('Command output loaded, 2 lines.');
    await settle(s.page);
    const text = await screenText(s.page);
    expect(text).toContain('first line');
    expect(text).toContain('second line');
    expect(text).not.toContain('live shell output');
    // The colour sequence paints, it is not shown as text.
    expect(text).not.toContain('[32m');
    expect(s.bridge.calls.filter((c) => c.cmd === 'plugin:event|listen')).toEqual([]);
    await s.close();
  });

  it('a live terminal that is remounted writes each chunk once', async () => {
    const s = await openComponents();
    await mount(s.page, { active: true });
    await s.bridge.untilSubscribed('shell-output');
    await mount(s.page, { active: false });
    await mount(s.page, { active: true });
    await untilListening(s);
    await s.bridge.emit('shell-output', { chunk: 'once-only\r\n' });
    await settle(s.page);
    expect((await screenText(s.page)).split('once-only').length - 1).toBe(1);
    await s.close();
  });
});
