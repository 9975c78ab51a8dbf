// The title bar in the whole page under the fake bridge: the mode chips and
// the native mode, the window buttons, the drag zone, and the bar per platform.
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

const chip = (page: Page, name: string) => page.getByRole('toolbar', { name: 'Window layout' }).getByRole('button', { name, exact: true });
const activeChip = (page: Page) => page.locator('.mode-chip.active').getAttribute('aria-label');
const windowBridge = () =>
  new FakeBridge(Object.fromEntries(['minimize', 'toggle_maximize', 'hide', 'start_dragging', 'internal_toggle_maximize'].map((op) => [`plugin:window|${op}`, null])));
const windowOps = (b: FakeBridge) => b.calls.filter((c) => c.cmd.startsWith('plugin:window|')).map((c) => [c.cmd, c.args]);

describe('mode chips', () => {
  it('show the native mode, follow its events, and carry label and description as tooltip', async () => {
    const s = await openPage(browser, { bridge: new FakeBridge({ get_window_mode: 'windowed' }) });
    await expect.poll(() => activeChip(s.page)).toBe('Window');
    const tips = await s.page.locator('.mode-chip').evaluateAll((els) => els.map((e) => [e.getAttribute('aria-label'), e.getAttribute('title')]));
    expect(tips).toEqual([
      ['Panel', 'Panel — Drop down near system tray'],
      ['Pop out', 'Pop out — Movable floating window'],
      ['Window', 'Window — Standard resizable window with app menus'],
      ['Full', 'Full — Fullscreen'],
    ]);
    await s.bridge.untilSubscribed('window-mode-changed');
    await s.bridge.emit('window-mode-changed', 'fullscreen');
    await expect.poll(() => activeChip(s.page)).toBe('Full');
    await s.bridge.emit('window-mode-changed', 'maximized'); // not a mode: ignored
    await s.page.waitForTimeout(100);
    expect(await activeChip(s.page)).toBe('Full');
    expect(s.bridge.callsOf('set_window_mode')).toEqual([]);
    await s.close();
  });

  it.each([
    // current mode, chip clicked, mode asked for
    ['floating', 'Panel', 'panel'],
    ['panel', 'Panel', 'panel'],
    ['floating', 'Full', 'fullscreen'],
    ['fullscreen', 'Full', 'floating'],
    ['fullscreen', 'Window', 'windowed'],
  ])('in %s mode the %s chip asks for %s', async (current, name, target) => {
    const s = await openPage(browser, { bridge: new FakeBridge({ get_window_mode: current }) });
    await expect.poll(() => s.page.locator('.mode-chip.active').getAttribute('data-mode')).toBe(current);
    await chip(s.page, name).click();
    await s.bridge.until((b) => b.callsOf('set_window_mode').length === 1);
    expect(s.bridge.callsOf('set_window_mode')[0].args).toEqual({ mode: target, anchorTray: false });
    await expect.poll(() => s.page.locator('.mode-chip.active').getAttribute('data-mode')).toBe(target);
    await s.close();
  });

  it('keeps the mode when the native side refuses it', async () => {
    const bridge = new FakeBridge({ set_window_mode: fail('no such window') });
    const s = await openPage(browser, { bridge });
    const errors: string[] = [];
    s.page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    await expect.poll(() => activeChip(s.page)).toBe('Pop out');
    await chip(s.page, 'Full').click();
    await bridge.until((b) => b.callsOf('set_window_mode').length === 1);
    await expect.poll(() => errors.some((e) => e.startsWith('Window mode change failed:'))).toBe(true);
    expect(await activeChip(s.page)).toBe('Pop out');
    await s.close();
  });
});

describe('window buttons and drag zone', () => {
  it('call the window operations on the page’s own window', async () => {
    const s = await openPage(browser, { bridge: windowBridge() });
    const group = s.page.getByRole('group', { name: 'Window' });
    await group.waitFor();
    for (const name of ['Minimize', 'Maximize', 'Hide to system tray']) {
      const b = group.getByRole('button', { name, exact: true });
      expect(await b.getAttribute('title')).toBe(name);
      await b.click();
    }
    await s.bridge.until((b) => windowOps(b).length === 3);
    expect(windowOps(s.bridge)).toEqual([
      ['plugin:window|minimize', { label: 'main' }],
      ['plugin:window|toggle_maximize', { label: 'main' }],
      ['plugin:window|hide', { label: 'main' }],
    ]);
    await s.close();
  });

  it('drags on a press of the zone or its title, maximizes on a double-click, and not from the buttons', async () => {
    const s = await openPage(browser, { bridge: windowBridge() });
    const zone = s.page.locator('.titlebar-drag-zone');
    expect(await zone.getAttribute('data-tarnel-drag-region')).toBe('true');
    const box = (await zone.boundingBox())!;
    await s.page.mouse.click(box.x + 4, box.y + box.height / 2);
    await s.bridge.until((b) => windowOps(b).length === 1);
    // The title ignores the pointer, so a press on it is a press on the zone.
    const title = (await s.page.locator('.titlebar-title').boundingBox())!;
    await s.page.mouse.click(title.x + title.width / 2, title.y + title.height / 2);
    await s.bridge.until((b) => windowOps(b).length === 2);
    await zone.dblclick({ position: { x: 4, y: box.height / 2 } });
    await s.bridge.until((b) => windowOps(b).length === 4);
    // Right button and the chips beside the zone do nothing to the window.
    await s.page.mouse.click(box.x + 4, box.y + box.height / 2, { button: 'right' });
    await chip(s.page, 'Pop out').click();
    await s.page.waitForTimeout(200);
    expect(windowOps(s.bridge).map(([c]) => c)).toEqual([
      'plugin:window|start_dragging',
      'plugin:window|start_dragging',
      'plugin:window|start_dragging',
      'plugin:window|internal_toggle_maximize',
    ]);
    await s.close();
  });
});

describe('title bar per platform and mode', () => {
  const display = (page: Page) => page.locator('.app-titlebar').evaluate((e) => getComputedStyle(e).display);

  it('is hidden in windowed mode where the platform asks for it, and shown again in fullscreen and floating', async () => {
    const s = await openPage(browser, { bridge: new FakeBridge({ get_window_mode: 'windowed' }) });
    await expect.poll(() => display(s.page)).toBe('none');
    await s.bridge.untilSubscribed('window-mode-changed');
    await s.bridge.emit('window-mode-changed', 'fullscreen');
    await expect.poll(() => display(s.page)).toBe('flex');
    await s.bridge.emit('window-mode-changed', 'floating');
    await expect.poll(() => display(s.page)).toBe('flex');
    await s.close();
  });

  it('shows no window buttons until the platform is known, and a placeholder on macOS', async () => {
    const bridge = new FakeBridge();
    const platform = bridge.hold('get_platform_info');
    const s = await openPage(browser, { bridge });
    expect(await s.page.getByRole('group', { name: 'Window' }).count()).toBe(0);
    expect(await s.page.locator('.titlebar-leading-macos').getAttribute('aria-hidden')).toBe('true');
    platform.release();
    await s.page.getByRole('group', { name: 'Window' }).waitFor();
    expect(await s.page.locator('.titlebar-leading-macos').count()).toBe(0);
    await s.close();
  });

  it('carries the theme, knowledge and settings buttons', async () => {
    const s = await openPage(browser, { storage: { brask_theme: 'dark' } });
    const theme = s.page.getByRole('button', { name: 'Toggle theme' });
    expect(await theme.getAttribute('title')).toBe('Theme: dark');
    await theme.click();
    await expect.poll(() => theme.getAttribute('title')).toBe('Theme: system');
    const header = s.page.getByRole('banner', { name: 'Window toolbar' });
    await header.getByRole('button', { name: 'Settings' }).click();
    await expect.poll(() => header.getByRole('button', { name: 'Settings' }).getAttribute('class')).toContain('active');
    await header.getByRole('button', { name: 'Knowledge and skills' }).click();
    await expect.poll(() => header.getByRole('button', { name: 'Knowledge and skills' }).getAttribute('class')).toContain('active');
    await s.close();
  });
});
