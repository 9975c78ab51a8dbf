// The page's keyboard: the Escape ladder, the Ctrl/Cmd shortcuts (also from
// inside a text field), the menu events and the About dialog's focus trap.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Page } from 'playwright-core';
import { FakeBridge, launchBrowser, openPage, type PageSession } from './harness';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

/** What is on screen, in the Escape ladder's order. */
async function onScreen(page: Page) {
  const n = (sel: string) => page.locator(sel).count();
  return {
    about: (await n('.about-card')) > 0,
    onboarding: (await n('.onboarding-overlay')) > 0,
    settings: (await n('.settings-pane')) > 0,
    knowledge: (await n('.knowledge-pane')) > 0,
  };
}

// Records, after the page's own handler, whether a key press had its default prevented.
async function watchKeys(page: Page) {
  await page.evaluate(() => {
    const w = window as unknown as { __keys: [string, boolean][] };
    w.__keys = [];
    window.addEventListener('keydown', (e) => w.__keys.push([e.key, e.defaultPrevented]));
  });
}
const lastKey = (page: Page) => page.evaluate(() => (window as unknown as { __keys: [string, boolean][] }).__keys.at(-1));

async function ready(s: PageSession) {
  await s.bridge.until((b) => b.commands().includes('load_chat_session'));
  await s.bridge.untilSubscribed('menu-cycle-theme');
  await watchKeys(s.page);
}

describe('Escape', () => {
  it('closes exactly one thing per press: About, onboarding, settings, knowledge', async () => {
    const s = await openPage(browser, { bridge: new FakeBridge({ has_llm_configured: false }) });
    await ready(s);
    await s.bridge.emit('menu-open-settings');
    await s.bridge.emit('menu-show-about');
    await expect.poll(() => onScreen(s.page)).toEqual({ about: true, onboarding: true, settings: true, knowledge: false });

    const steps = [];
    for (let i = 0; i < 3; i++) {
      // From inside a text field as anywhere else.
      await s.page.keyboard.press('Escape');
      steps.push(await onScreen(s.page));
      expect(await lastKey(s.page)).toEqual(['Escape', false]);
    }
    expect(steps).toEqual([
      { about: false, onboarding: true, settings: true, knowledge: false },
      { about: false, onboarding: false, settings: true, knowledge: false },
      { about: false, onboarding: false, settings: false, knowledge: false },
    ]);

    await s.bridge.emit('menu-open-knowledge');
    await expect.poll(async () => (await onScreen(s.page)).knowledge).toBe(true);
    await s.page.locator('#tarnel-composer-input').focus();
    await s.page.keyboard.press('Escape');
    expect(await onScreen(s.page)).toEqual({ about: false, onboarding: false, settings: false, knowledge: false });
    // Onboarding was only hidden, never completed.
    expect(await s.page.evaluate(() => localStorage.getItem('brask_onboarding_complete'))).toBeNull();
    await s.close();
  });

  it('opening settings closes knowledge and the other way round', async () => {
    const s = await openPage(browser);
    await ready(s);
    await s.bridge.emit('menu-open-knowledge');
    await expect.poll(() => onScreen(s.page)).toMatchObject({ knowledge: true, settings: false });
    await s.bridge.emit('menu-open-settings');
    await expect.poll(() => onScreen(s.page)).toMatchObject({ knowledge: false, settings: true });
    await s.page.getByRole('region', { name: 'Settings' }).getByRole('button', { name: 'Knowledge & skills' }).click(); // the settings pane's link
    await expect.poll(() => onScreen(s.page)).toMatchObject({ knowledge: true, settings: false });
    await s.close();
  });
});

describe('shortcuts', () => {
  it('work from inside the composer field, ignore Shift and Alt, and prevent the default', async () => {
    const s = await openPage(browser);
    await ready(s);
    const composer = s.page.locator('#tarnel-composer-input');
    await composer.fill('draft');
    await composer.focus();

    await s.page.keyboard.press('Control+Comma');
    await expect.poll(async () => (await onScreen(s.page)).settings).toBe(true);
    expect(await lastKey(s.page)).toEqual([',', true]);
    expect(await composer.inputValue()).toBe('draft');

    // Focus elsewhere, then back with each of the composer keys.
    for (const combo of ['Control+K', 'Control+Shift+K', 'Meta+L', 'Control+Alt+L']) {
      await s.page.getByRole('button', { name: 'Close settings' }).focus();
      await s.page.keyboard.press(combo);
      expect([combo, await s.page.evaluate(() => document.activeElement?.id)]).toEqual([combo, 'tarnel-composer-input']);
      expect((await lastKey(s.page))![1]).toBe(true);
    }

    // Ctrl+N from the field: a new chat, the composer emptied, the panes closed.
    await s.page.keyboard.press('Control+N');
    await s.bridge.until((b) => b.commands().includes('create_chat_session'));
    await expect.poll(() => composer.inputValue()).toBe('');
    expect(await onScreen(s.page)).toMatchObject({ settings: false, knowledge: false });
    expect(await lastKey(s.page)).toEqual(['N', true]); // compared in lower case

    // Other keys are left alone.
    await composer.focus();
    await s.page.keyboard.press('Control+B');
    expect(await lastKey(s.page)).toEqual(['B', false]);
    await s.page.keyboard.press('k');
    expect(await lastKey(s.page)).toEqual(['k', false]);
    expect(await composer.inputValue()).toBe('k');
    await s.close();
  });

  it('do nothing while a dialog is on screen; an open pane does not block them', async () => {
    const s = await openPage(browser);
    await ready(s);
    await s.bridge.emit('menu-show-about');
    await s.page.locator('.about-card').waitFor();
    await s.page.keyboard.press('Control+N');
    await s.page.keyboard.press('Control+Comma');
    await s.page.waitForTimeout(200);
    expect(s.bridge.commands()).not.toContain('create_chat_session');
    expect(await onScreen(s.page)).toMatchObject({ about: true, settings: false });
    expect(await lastKey(s.page)).toEqual([',', false]);

    await s.page.keyboard.press('Escape');
    await s.bridge.emit('menu-open-knowledge');
    await expect.poll(async () => (await onScreen(s.page)).knowledge).toBe(true);
    await s.page.keyboard.press('Control+N');
    await s.bridge.until((b) => b.commands().includes('create_chat_session'));
    await expect.poll(async () => (await onScreen(s.page)).knowledge).toBe(false);
    await s.close();
  });
});

describe('menu events and About', () => {
  it('the new-chat menu item starts a new chat and shows it', async () => {
    const s = await openPage(browser);
    await ready(s);
    await s.page.locator('#tarnel-composer-input').fill('half-written');
    await s.bridge.emit('menu-new-chat');
    await s.bridge.until((b) => b.commands().includes('create_chat_session'));
    await expect.poll(() => s.page.locator('#tarnel-composer-input').inputValue()).toBe('');
    // No attachments were pending, so nothing is released.
    expect(s.bridge.commands()).not.toContain('remove_staged_attachments');
    await s.bridge.until((b) => b.callsOf('get_chat_store').length === 2, 'the session list refreshed');
    await s.close();
  });

  it('About shows the version, traps the focus and closes with OK or a click beside the card', async () => {
    const s = await openPage(browser);
    await ready(s);
    await s.bridge.emit('menu-show-about');
    const card = s.page.getByRole('dialog', { name: 'Tarnel' });
    await card.waitFor();
    expect(await card.locator('.about-version').textContent()).toBe('Version 0.2.0-beta.1');
    const focused = () => s.page.evaluate(() => document.activeElement?.textContent);
    expect(await focused()).toBe('TS'); // the first focusable element
    await s.page.keyboard.press('Tab');
    expect(await focused()).toBe('OK');
    await s.page.keyboard.press('Tab');
    expect(await focused()).toBe('TS');
    await s.page.keyboard.press('Shift+Tab');
    expect(await focused()).toBe('OK');

    await card.locator('.about-version').click(); // inside the card: stays open
    expect(await card.count()).toBe(1);
    await s.page.mouse.click(5, 5); // beside the card
    await expect.poll(() => card.count()).toBe(0);

    await s.bridge.emit('menu-show-about');
    await card.getByRole('button', { name: 'OK' }).click();
    await expect.poll(() => card.count()).toBe(0);
    await s.close();
  });

  it('a click on the maker badge opens the maker page through the opener', async () => {
    const s = await openPage(browser, { bridge: new FakeBridge({ 'plugin:opener|open_url': null }) });
    await ready(s);
    await s.page.locator('.context-footer .studio-link').click();
    await s.bridge.until((b) => b.commands().includes('plugin:opener|open_url'));
    expect(s.bridge.callsOf('plugin:opener|open_url')[0].args).toEqual({ url: 'https://tarnel.studio' });
    await s.close();
  });
});
