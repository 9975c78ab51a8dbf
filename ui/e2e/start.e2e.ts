// Start-up of the page in the browser: the theme before the first paint, the
// start chain's order, the root layout and its classes, fonts and the origin
// guard.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { FakeBridge, HeldReply, fail, launchBrowser, openPage } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const htmlTheme = (page: Page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
const storedTheme = (page: Page) => page.evaluate(() => localStorage.getItem('brask_theme'));
const rootClasses = (page: Page) => page.locator('.app-container').getAttribute('class');

describe('theme before the first paint', () => {
  // stored brask_theme, OS preference, theme painted before any script of the page runs
  const cases: [string | null, 'light' | 'dark', 'light' | 'dark'][] = [
    [null, 'dark', 'dark'],
    [null, 'light', 'light'],
    ['blue', 'dark', 'dark'],
    ['light', 'dark', 'light'],
    ['dark', 'light', 'dark'],
    ['system', 'dark', 'dark'],
  ];
  it.each(cases)('stored %j with an OS preference %s paints %s', async (stored, os, expected) => {
    // The page's script is held back, so whatever theme shows was painted by
    // the entry document alone, with the style sheet in force.
    let releaseScript = () => {};
    const scriptHeld = new Promise<void>((r) => (releaseScript = r));
    const s = await openPage(browser, {
      colorScheme: os,
      storage: stored === null ? {} : { brask_theme: stored },
      waitFor: 'commit',
      beforeLoad: (context) =>
        context.route(/\/assets\/.*\.js$/, async (route) => {
          await scriptHeld;
          await route.fallback();
        }),
    });
    const background = expected === 'dark' ? 'rgb(10, 10, 10)' : 'rgb(248, 249, 252)';
    await s.page.waitForFunction((bg) => getComputedStyle(document.body).backgroundColor === bg, background, { timeout: 5000 });
    expect(await htmlTheme(s.page)).toBe(expected);
    expect(await s.page.evaluate(() => document.getElementById('root')!.childElementCount)).toBe(0);
    expect(s.bridge.calls).toEqual([]);
    await s.page.screenshot(); // a frame was painted in that state

    releaseScript();
    await s.page.locator('.app-container.framed').waitFor();
    expect(await htmlTheme(s.page)).toBe(expected);
    // The theme hook writes back the mode it settled on: unknown texts become "system".
    expect(await storedTheme(s.page)).toBe(stored === 'light' || stored === 'dark' ? stored : 'system');
    await s.close();
  });

  it('follows live OS changes while the mode is "system", and not otherwise', async () => {
    const s = await openPage(browser, { colorScheme: 'light' });
    expect(await htmlTheme(s.page)).toBe('light');
    await s.page.emulateMedia({ colorScheme: 'dark' });
    await expect.poll(() => htmlTheme(s.page)).toBe('dark');
    await s.bridge.untilSubscribed('menu-cycle-theme');
    await s.bridge.emit('menu-cycle-theme'); // system -> light
    await expect.poll(() => storedTheme(s.page)).toBe('light');
    expect(await htmlTheme(s.page)).toBe('light');
    await s.page.emulateMedia({ colorScheme: 'light' });
    await s.page.emulateMedia({ colorScheme: 'dark' });
    expect(await htmlTheme(s.page)).toBe('light');
    await s.close();
  });

  it('cycles light, dark, system from "system"', async () => {
    const s = await openPage(browser, { colorScheme: 'dark' });
    await s.bridge.untilSubscribed('menu-cycle-theme');
    const seen: [string | null, string | null][] = [];
    for (let i = 0; i < 3; i++) {
      const before = await storedTheme(s.page);
      await s.bridge.emit('menu-cycle-theme');
      await expect.poll(() => storedTheme(s.page)).not.toBe(before);
      seen.push([await storedTheme(s.page), await htmlTheme(s.page)]);
    }
    expect(seen).toEqual([
      ['light', 'light'],
      ['dark', 'dark'],
      ['system', 'dark'],
    ]);
    await s.close();
  });
});

describe('start chain', () => {
  it('runs the provider start-up, then the chat store, then the update check, each after the previous', async () => {
    const bridge = new FakeBridge();
    const provider = bridge.hold('has_llm_configured');
    const store = bridge.hold('get_chat_store');
    const s = await openPage(browser, {
      bridge,
      waitFor: 'commit',
      storage: { brask_auto_check_updates: 'true', brask_update_channel: 'beta' },
    });
    await provider.called();
    // Nothing of the later steps runs while the provider start-up waits.
    await s.page.waitForTimeout(200);
    expect(bridge.commands()).not.toContain('get_chat_store');
    expect(await s.page.locator('.app-container').getAttribute('class')).toBe('app-container');
    expect(await s.page.locator('.app-container > .ambient-gradient-bg').count()).toBe(1);

    provider.release();
    await store.called();
    await s.page.locator('.app-container.framed').waitFor(); // ready once the provider start-up is done
    await s.page.waitForTimeout(200);
    expect(bridge.commands()).not.toContain('check_for_updates');

    store.release();
    await bridge.until((b) => b.commands().includes('check_for_updates'));
    const order = bridge.commands().filter((c) =>
      ['get_platform_info', 'get_env_llm_config', 'has_llm_configured', 'get_chat_store', 'load_chat_session', 'check_for_updates'].includes(c),
    );
    expect(order).toEqual(['get_platform_info', 'get_env_llm_config', 'has_llm_configured', 'get_chat_store', 'load_chat_session', 'check_for_updates']);
    expect(bridge.callsOf('check_for_updates').map((c) => c.args)).toEqual([{ channel: 'beta' }]);
    expect(bridge.callsOf('load_chat_session').map((c) => c.args)).toEqual([{ id: 'chat-1' }]);
    // The shell events are subscribed before the platform question, the menu
    // events and the window mode after it; the keyboard handler is in place.
    const firstCommand = bridge.calls.findIndex((c) => c.cmd === 'get_platform_info');
    const listened = bridge.calls.map((c, i) => [i, c.cmd, c.args.event] as const).filter(([, c]) => c === 'plugin:event|listen');
    expect(listened.filter(([i]) => i < firstCommand).map(([, , e]) => e)).toEqual(['shell-output', 'shell-run-progress']);
    expect(listened.filter(([i]) => i > firstCommand).map(([, , e]) => e)).toEqual([
      'menu-new-chat',
      'menu-open-settings',
      'menu-open-knowledge',
      'menu-show-about',
      'menu-cycle-theme',
      'window-mode-changed',
    ]);
    // Exactly once each, although the page renders many times.
    for (const cmd of ['get_platform_info', 'has_llm_configured', 'get_chat_store', 'get_window_mode']) {
      expect(bridge.callsOf(cmd)).toHaveLength(1);
    }
    await s.close();
  });

  it('skips the update check unless it is switched on, with the stable channel by default', async () => {
    const off = await openPage(browser, { storage: { brask_auto_check_updates: 'TRUE' } });
    await off.bridge.until((b) => b.commands().includes('load_chat_session'));
    await off.page.waitForTimeout(200);
    expect(off.bridge.commands()).not.toContain('check_for_updates');
    await off.close();

    const on = await openPage(browser, {
      bridge: new FakeBridge({ check_for_updates: fail('Update check failed: offline') }),
      storage: { brask_auto_check_updates: 'true' },
    });
    await on.bridge.until((b) => b.commands().includes('check_for_updates'));
    expect(on.bridge.callsOf('check_for_updates')[0].args).toEqual({ channel: 'stable' });
    await on.close(); // its failure is swallowed: no page error
  });

  it('shows the layout with the greeting and skips the update check when the chat store fails', async () => {
    const s = await openPage(browser, {
      bridge: new FakeBridge({ get_chat_store: fail('{"code":"fs","message":"Chat store unreadable","retryable":false}') }),
      storage: { brask_auto_check_updates: 'true' },
    });
    await s.bridge.until((b) => b.commands().includes('get_chat_store'));
    await s.page.waitForTimeout(200);
    expect(s.bridge.commands()).not.toContain('load_chat_session');
    expect(s.bridge.commands()).not.toContain('check_for_updates');
    await expect.poll(() => s.page.locator('.welcome-greeting').textContent()).toBe('Welcome!');
    await s.close();
  });

  it('goes on with the stored preferences when the provider start-up fails, instead of staying blank', async () => {
    const s = await openPage(browser, {
      bridge: new FakeBridge({ get_env_llm_config: fail('config unreadable') }),
      storage: { brask_provider: 'local' },
    });
    await s.bridge.until((b) => b.commands().includes('load_chat_session'));
    await expect.poll(() => s.page.locator('#tarnel-composer-input').getAttribute('placeholder')).toBe('Ask Tarnel or type a shell command…');
    await s.close();
  });

  it('shows onboarding when nothing is configured and onboarding was never completed', async () => {
    const cases: [boolean | 'fails', string | null, boolean][] = [
      [false, null, true],
      ['fails', null, true],
      [false, 'true', false],
      [true, null, false],
    ];
    for (const [configured, complete, shown] of cases) {
      const s = await openPage(browser, {
        bridge: new FakeBridge({ has_llm_configured: configured === 'fails' ? fail('keyring locked') : configured }),
        storage: complete === null ? {} : { brask_onboarding_complete: complete },
      });
      await s.bridge.until((b) => b.commands().includes('load_chat_session'));
      expect([configured, complete, await s.page.locator('.onboarding-overlay').count()]).toEqual([configured, complete, shown ? 1 : 0]);
      await s.close();
    }
  });
});

describe('root layout', () => {
  it('sets the container classes from the window mode and the platform', async () => {
    const s = await openPage(browser, { bridge: new FakeBridge({ get_window_mode: 'panel' }) });
    await s.bridge.untilSubscribed('window-mode-changed');
    const base = 'app-container framed';
    expect(await rootClasses(s.page)).toBe(`${base} mode-panel titlebar-integrated platform-linux view-compact`);
    expect(await s.page.evaluate(() => document.documentElement.dataset.platform)).toBe('linux');

    const modes: [string, string, boolean, boolean][] = [
      ['floating', `${base} mode-floating titlebar-integrated platform-linux view-expanded`, true, false],
      ['windowed', `${base} mode-windowed titlebar-integrated platform-linux view-expanded native-menu-chrome hide-integrated-titlebar`, false, true],
      ['maximized', `${base} mode-windowed titlebar-integrated platform-linux view-expanded native-menu-chrome hide-integrated-titlebar`, false, true],
      ['fullscreen', `${base} mode-fullscreen titlebar-integrated platform-linux view-expanded native-menu-chrome`, true, true],
      ['panel', `${base} mode-panel titlebar-integrated platform-linux view-compact`, true, false],
    ];
    for (const [mode, classes, titleBarShown, skipLink] of modes) {
      await s.bridge.emit('window-mode-changed', mode);
      await expect.poll(() => rootClasses(s.page)).toBe(classes);
      expect([mode, await s.page.locator('.app-titlebar').isVisible()]).toEqual([mode, titleBarShown]);
      expect([mode, await s.page.locator('.skip-link').count()]).toEqual([mode, skipLink ? 1 : 0]);
    }
    await s.close();
  });

  it('places the rail on the stored side and the content pane beside it', async () => {
    const s = await openPage(browser, { storage: { tarnel_sidebar_side: 'right' } });
    expect(await s.page.locator('.main-layout').getAttribute('class')).toBe('main-layout rail-right');
    const [rail, content] = await Promise.all([s.page.locator('.side-rail').boundingBox(), s.page.locator('#tarnel-main-content').boundingBox()]);
    expect(rail!.x).toBeGreaterThan(content!.x);
    await s.close();
  });

  it('takes the newest window mode when an event overtakes the first answer', async () => {
    const bridge = new FakeBridge();
    const mode: HeldReply = bridge.hold('get_window_mode');
    const s = await openPage(browser, { bridge, waitFor: 'commit' });
    await bridge.untilSubscribed('window-mode-changed');
    await s.page.locator('.app-container.framed').waitFor();
    await bridge.emit('window-mode-changed', 'fullscreen');
    await expect.poll(() => rootClasses(s.page)).toContain('mode-fullscreen');
    mode.release('panel');
    await s.page.waitForTimeout(200);
    expect(await rootClasses(s.page)).toContain('mode-fullscreen');
    await s.close();
  });

  it('without platform information: "unknown", the other title bar and no desktop polling', async () => {
    const s = await openPage(browser, { bridge: new FakeBridge({ get_platform_info: fail('boom') }) });
    await s.bridge.until((b) => b.commands().includes('load_chat_session'));
    await s.page.waitForTimeout(300);
    expect(await rootClasses(s.page)).toContain('platform-unknown');
    expect(await s.page.locator('.app-titlebar .titlebar-leading-macos').count()).toBe(1);
    expect(await s.page.locator('.mode-chip[data-mode="panel"]').getAttribute('title')).toBe('Panel — Drop down near system tray');
    expect(s.bridge.commands()).not.toContain('get_active_window');
    expect(s.bridge.commands()).not.toContain('get_clipboard_text');
    expect(await s.page.locator('.context-tag').allTextContents()).toEqual(['Loading...', 'Loading...', 'Empty']);
    await s.close();
  });
});

describe('fonts and origin', () => {
  it('loads both font families from the page itself', async () => {
    const s = await openPage(browser);
    const loaded = await s.page.evaluate(async () => {
      await document.fonts.ready;
      const out: string[] = [];
      for (const spec of ['400 16px "Google Sans Flex"', '700 16px "Google Sans Flex"', '500 16px "Roboto"']) {
        const faces = await document.fonts.load(spec, 'Tarnel');
        out.push(faces.length > 0 && faces.every((f) => f.status === 'loaded') ? 'loaded' : 'missing');
      }
      return out;
    });
    expect(loaded).toEqual(['loaded', 'loaded', 'loaded']);
    const fontFiles = await s.page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .map((e) => e.name)
        .filter((n) => n.includes('.woff')),
    );
    expect(fontFiles.length).toBeGreaterThan(0);
    expect(fontFiles.every((u) => u.startsWith(s.origin) && u.endsWith('.woff2'))).toBe(true);
    await s.close();
  });

  it('catches any request that leaves the origin', async () => {
    const s = await openPage(browser);
    await s.page.evaluate(() => fetch('https://fonts.example.invalid/css').catch(() => null));
    expect(s.foreignRequests).toEqual(['https://fonts.example.invalid/css']);
    await expect(s.close()).rejects.toThrow(/left the page's origin/);
  });
});
