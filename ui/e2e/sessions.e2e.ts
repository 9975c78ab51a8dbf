// Chat sessions under a fake chat store: the autosave and its flushes on a
// test page that mounts the session hook alone, and the chats rail in the
// whole page (list, select, delete, a command result across save and load,
// collapse, resize and side swap).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { inject } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { FakeBridge, fail, launchBrowser, openPage, type PageSession } from './harness';
import { FakeChatStore, STORE_WELCOME, type StoredMessage } from './fakeChatStore';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

type Msg = { role: 'user' | 'assistant'; text: string };

function twoChats() {
  return new FakeChatStore(
    [FakeChatStore.session('chat-a', 'Alpha', 1_700_000_100), FakeChatStore.session('chat-b', 'Beta', 1_700_000_000)],
    'chat-a',
  );
}

describe('session hook', () => {
  async function openHook(store = twoChats()): Promise<PageSession & { store: FakeChatStore }> {
    const bridge = new FakeBridge();
    store.install(bridge);
    const s = await openPage(browser, { bridge, origin: inject('componentOrigin'), waitFor: 'commit', clock: true });
    await s.page.waitForFunction(() => (window as unknown as { __componentsReady?: boolean }).__componentsReady === true);
    await s.page.clock.pauseAt(Date.now() + 5000);
    await s.page.evaluate(() => (window as unknown as { __mountSessions: () => void }).__mountSessions());
    await s.page.waitForFunction(() => 'initChatStore' in ((window as unknown as { __sessions?: object }).__sessions ?? {}));
    await call(s.page, 'initChatStore');
    // The session just loaded is saved once, 600 ms later; let that pass.
    await s.page.clock.runFor(600);
    await bridge.until((b) => b.callsOf('save_chat_session').length === 1);
    bridge.calls.length = 0;
    return Object.assign(s, { store });
  }

  /** Calls a member of the hook inside the page and waits for its promise. */
  const call = (page: Page, member: string, ...args: unknown[]) =>
    page.evaluate(
      ([m, a]) => {
        const s = (window as unknown as { __sessions: Record<string, (...x: unknown[]) => unknown> }).__sessions;
        return Promise.resolve(s[m as string](...(a as unknown[]))).then(() => undefined);
      },
      [member, args] as const,
    );
  /** Appends a message and waits until the page has drawn it and run its effects. */
  const addMessage = async (page: Page, m: Msg) => {
    await page.evaluate((msg) => {
      const s = (window as unknown as { __sessions: { setMessages: (f: (l: unknown[]) => unknown[]) => void } }).__sessions;
      s.setMessages((l) => [...l, msg]);
    }, m);
    await page.locator('#sessions-state', { hasText: JSON.stringify(m.text) }).waitFor();
    await page.waitForTimeout(30);
  };
  const saves = (b: FakeBridge) => b.callsOf('save_chat_session').map((c) => [c.args.id, (c.args.messages as StoredMessage[]).map((m) => m.text)]);

  it('saves a burst of changes once, 600 ms after the last one', async () => {
    const s = await openHook();
    for (const text of ['one', 'two', 'three']) {
      await addMessage(s.page, { role: 'user', text });
      await s.page.clock.runFor(300);
    }
    await s.page.clock.runFor(299);
    expect(saves(s.bridge)).toEqual([]);
    await s.page.clock.runFor(1);
    await s.bridge.until((b) => b.callsOf('save_chat_session').length === 1);
    await s.page.clock.runFor(5000);
    expect(saves(s.bridge)).toEqual([['chat-a', [STORE_WELCOME.text, 'one', 'two', 'three']]]);
    await s.close();
  });

  it('saves nothing while a turn runs, and once when it ends', async () => {
    const s = await openHook();
    await s.page.evaluate(() => (window as unknown as { __setSessionsProps: (p: object) => void }).__setSessionsProps({ isThinking: true }));
    await addMessage(s.page, { role: 'user', text: 'during the turn' });
    await s.page.clock.runFor(3000);
    expect(saves(s.bridge)).toEqual([]);
    await s.page.evaluate(() => (window as unknown as { __setSessionsProps: (p: object) => void }).__setSessionsProps({ isThinking: false }));
    await s.page.clock.runFor(600);
    await s.bridge.until((b) => b.callsOf('save_chat_session').length === 1);
    expect(saves(s.bridge)).toEqual([['chat-a', [STORE_WELCOME.text, 'during the turn']]]);
    await s.close();
  });

  it('writes a pending save out before a new chat, before deleting another chat, and when the page is hidden', async () => {
    const t = await openHook();
    await addMessage(t.page, { role: 'user', text: 'keep me' });
    await t.page.evaluate(() =>
      (window as unknown as { __sessions: { handleNewChat: (a: unknown[], c: () => void) => Promise<unknown> } }).__sessions.handleNewChat(
        [],
        () => {},
      ),
    );
    expect(t.bridge.commands()).toEqual(['save_chat_session', 'create_chat_session', 'get_chat_store']);
    expect(saves(t.bridge)).toEqual([['chat-a', [STORE_WELCOME.text, 'keep me']]]);
    expect(t.store.sessions.find((x) => x.id === 'chat-a')!.messages.map((m) => m.text)).toEqual([STORE_WELCOME.text, 'keep me']);

    // The new chat is shown; a change to it, then deleting another chat.
    t.bridge.calls.length = 0;
    const newId = t.store.activeId!;
    await addMessage(t.page, { role: 'user', text: 'in the new chat' });
    await call(t.page, 'handleDeleteChat', 'chat-b');
    expect(t.bridge.commands()).toEqual(['save_chat_session', 'delete_chat_session', 'get_chat_store']);
    expect(saves(t.bridge)).toEqual([[newId, [STORE_WELCOME.text, 'in the new chat']]]);

    // Hiding the page writes the pending save at once.
    t.bridge.calls.length = 0;
    await addMessage(t.page, { role: 'user', text: 'before hiding' });
    await t.page.evaluate(() => window.dispatchEvent(new PageTransitionEvent('pagehide')));
    await t.bridge.until((b) => b.callsOf('save_chat_session').length === 1);
    expect(saves(t.bridge)).toEqual([[newId, [STORE_WELCOME.text, 'in the new chat', 'before hiding']]]);
    await t.page.clock.runFor(2000);
    expect(t.bridge.callsOf('save_chat_session')).toHaveLength(1);
    await t.close();
  });

  it('deleting the chat that has a pending save drops that save', async () => {
    const s = await openHook();
    await addMessage(s.page, { role: 'user', text: 'doomed' });
    await call(s.page, 'handleDeleteChat', 'chat-a');
    await s.page.clock.runFor(599);
    expect(s.bridge.commands().slice(0, 2)).toEqual(['delete_chat_session', 'get_chat_store']);
    expect(s.bridge.callsOf('save_chat_session').map((c) => c.args.id)).not.toContain('chat-a');
    await s.close();
  });

  it('a failing deletion writes out the pending save it had dropped', async () => {
    const s = await openHook();
    await addMessage(s.page, { role: 'user', text: 'still here' });
    s.bridge.answer('delete_chat_session', fail('{"code":"fs","message":"Could not save chat store."}'));
    const failed = await s.page.evaluate(() =>
      (window as unknown as { __sessions: { handleDeleteChat: (id: string) => Promise<unknown> } }).__sessions
        .handleDeleteChat('chat-a')
        .then(
          () => false,
          () => true,
        ),
    );
    expect(failed).toBe(true);
    await s.bridge.until((b) => b.callsOf('save_chat_session').length === 1);
    expect(saves(s.bridge)).toEqual([['chat-a', [STORE_WELCOME.text, 'still here']]]);
    await s.close();
  });

  it('a new chat releases the staged files even when writing out the pending save fails', async () => {
    const s = await openHook();
    await addMessage(s.page, { role: 'user', text: 'unsaved' });
    s.bridge.answer('save_chat_session', fail('{"code":"fs","message":"Could not save chat store."}'));
    const outcome = await s.page.evaluate(async () => {
      let cleared = false;
      const hook = (window as unknown as { __sessions: { handleNewChat: (a: unknown[], c: () => void) => Promise<unknown> } }).__sessions;
      const failed = await hook.handleNewChat([{ path: '/staged/a.png' }, { path: '/staged/b.txt' }], () => (cleared = true)).then(
        () => false,
        () => true,
      );
      return { cleared, failed };
    });
    expect(outcome).toEqual({ cleared: true, failed: true });
    expect(s.bridge.callsOf('remove_staged_attachments').map((c) => c.args)).toEqual([{ paths: ['/staged/a.png', '/staged/b.txt'] }]);
    // The unsaved chat stays on screen; no new chat replaces it.
    expect(s.bridge.commands()).not.toContain('create_chat_session');
    expect(await s.page.locator('#sessions-state').textContent()).toContain('unsaved');
    await s.close();
  });

  it("saves a turn's result to the session it started in and keeps the one shown active", async () => {
    const s = await openHook();
    // The turn starts in chat-a; the user moves to chat-b before it ends.
    await call(s.page, 'handleSelectChat', 'chat-b');
    expect(s.store.activeId).toBe('chat-b');
    s.bridge.calls.length = 0;
    const result: Msg[] = [
      { role: 'assistant', text: STORE_WELCOME.text },
      { role: 'user', text: 'list files' },
      { role: 'assistant', text: 'Here they are.' },
    ];
    // The turn's own updates leave the chat shown alone.
    await s.page.evaluate((msgs) => {
      const h = (window as unknown as { __sessions: { setMessagesFor: (id: string, m: unknown[]) => void } }).__sessions;
      h.setMessagesFor('chat-a', msgs);
    }, result);
    await call(s.page, 'persistCurrentChat', result, 'chat-a');
    expect(s.bridge.commands()).toEqual(['save_chat_session', 'set_active_chat_session']);
    expect(s.bridge.callsOf('set_active_chat_session')[0].args).toEqual({ id: 'chat-b' });
    expect(s.store.activeId).toBe('chat-b');
    expect(s.store.sessions.find((x) => x.id === 'chat-a')!.messages.map((m) => m.text)).toEqual(result.map((m) => m.text));
    const shown = JSON.parse((await s.page.locator('#sessions-state').textContent())!);
    expect(shown.active).toBe('chat-b');
    expect(shown.messages).toEqual([{ role: 'assistant', text: STORE_WELCOME.text }]);
    // The saved session moved to the top of the list.
    expect(shown.sessions[0].id).toBe('chat-a');
    await s.close();
  });
});

// --- The chats rail in the whole page -----------------------------------------------------

const commandMessage: StoredMessage = {
  role: 'assistant',
  text: 'Ran: make test',
  command_executed: 'make test',
  command_result: {
    success: false,
    stdout: 'ok 1\n',
    stderr: 'FAIL: test_two\n',
    status_code: 3,
    cwd: '/home/me/project',
    state: 'failed',
    message: 'Command exited with 3',
    duration_ms: 1234,
  },
};

async function openRail(store: FakeChatStore, storage: Record<string, string> = {}, bridge = new FakeBridge()) {
  store.install(bridge);
  const s = await openPage(browser, { bridge, storage, viewport: { width: 1000, height: 700 } });
  await s.page.locator('.chat-history-item.active').waitFor();
  return s;
}

const rail = (page: Page) => page.locator('aside.side-rail');
const railWidth = (page: Page) => rail(page).evaluate((e) => e.getBoundingClientRect().width);
const stored = (page: Page, key: string) => page.evaluate((k) => localStorage.getItem(k), key);

async function drag(page: Page, handle: Locator, dx: number, toX?: number) {
  // Press inside the part of the handle that the rail does not clip.
  const box = (await handle.boundingBox())!;
  const clip = (await rail(page).boundingBox())!;
  const left = Math.max(box.x, clip.x);
  const right = Math.min(box.x + box.width, clip.x + clip.width);
  const x = left + Math.min(20, (right - left) / 2);
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(toX ?? x + dx / 2, y, { steps: 2 });
  await page.mouse.move(toX ?? x + dx, y, { steps: 2 });
  await page.mouse.up();
}

describe('chats rail', () => {
  it('lists the stored chats, newest first, with previews and time labels', async () => {
    const now = Math.floor(Date.now() / 1000);
    const store = new FakeChatStore(
      [
        FakeChatStore.session('chat-old', 'Yesterday chat', now - 86_400),
        FakeChatStore.session('chat-today', 'Today chat', now, [STORE_WELCOME, { role: 'user', text: 'latest words' }]),
      ],
      'chat-old',
    );
    const s = await openRail(store);
    const rows = s.page.locator('.chat-history-item');
    await expect.poll(() => rows.count()).toBe(2);
    expect(await rows.locator('.chat-history-item-title').allTextContents()).toEqual(['Today chat', 'Yesterday chat']);
    expect(await rows.nth(0).locator('.chat-history-item-preview').textContent()).toBe('latest words');
    const fmt = (secs: number, o: Intl.DateTimeFormatOptions) => new Date(secs * 1000).toLocaleString('en-US', { timeZone: 'UTC', ...o });
    expect(await rows.nth(0).locator('.chat-history-item-time').textContent()).toBe(fmt(now, { hour: 'numeric', minute: '2-digit' }));
    expect(await rows.nth(1).locator('.chat-history-item-time').textContent()).toBe(fmt(now - 86_400, { month: 'short', day: 'numeric' }));
    expect(await s.page.locator('.chat-history-item.active .chat-history-item-title').textContent()).toBe('Yesterday chat');
    expect(await s.page.getByRole('button', { name: 'Delete Today chat' }).getAttribute('title')).toBe('Delete chat');
    await s.close();
  });

  it('keeps a command and its result across save and load', async () => {
    const store = new FakeChatStore(
      [
        FakeChatStore.session('chat-a', 'Build', 1_700_000_100, [STORE_WELCOME, { role: 'user', text: 'run the tests', command_executed: null }, commandMessage]),
        FakeChatStore.session('chat-b', 'Other', 1_700_000_000),
      ],
      'chat-a',
    );
    const original = structuredClone(store.sessions[0].messages);
    const s = await openRail(store);
    const block = s.page.locator('.shell-command-block');
    const look = async () => ({
      classes: await block.getAttribute('class'),
      command: await block.locator('.shell-command-text').textContent(),
      state: await block.locator('.shell-command-state').textContent(),
      exit: await block.locator('.shell-command-exit').textContent(),
      duration: await block.locator('.shell-command-duration').textContent(),
      message: await block.locator('.shell-command-message').textContent(),
      cwd: await block.locator('.shell-command-cwd').textContent(),
      output: await block.locator('.shell-command-output').textContent(),
    });
    await block.waitFor();
    const before = await look();
    expect(before).toEqual({
      classes: 'shell-command-block failed',
      command: 'make test',
      state: 'Failed',
      exit: 'exit 3',
      duration: '1.2s',
      message: 'Command exited with 3',
      cwd: 'cwd: /home/me/project',
      output: 'FAIL: test_two',
    });

    await s.page.locator('.chat-history-item', { hasText: 'Other' }).click();
    await expect.poll(() => block.count()).toBe(0);
    await s.page.locator('.chat-history-item', { hasText: 'Build' }).click();
    await block.waitFor();
    expect(await look()).toEqual(before);
    // What was written back is what was read.
    expect(store.sessions.find((x) => x.id === 'chat-a')!.messages).toEqual(original);

    // The replay terminal of the block shows the same output.
    await block.getByRole('button', { name: 'Terminal view' }).click();
    await expect.poll(() => block.locator('[aria-live="polite"]').textContent()).toBe('Command output loaded, 1 line.');
    await expect.poll(() => block.locator('.xterm-rows').innerText()).toContain('FAIL: test_two');
    await block.getByRole('button', { name: 'Hide terminal' }).click();
    expect(await block.locator('.shell-command-output').textContent()).toBe('FAIL: test_two');
    await s.close();
  });

  it('selecting the active chat does nothing; deleting another only drops its row; deleting the active one shows the next', async () => {
    const store = new FakeChatStore(
      [
        FakeChatStore.session('chat-a', 'Alpha', 1_700_000_300, [STORE_WELCOME, { role: 'user', text: 'alpha words' }]),
        FakeChatStore.session('chat-b', 'Beta', 1_700_000_200),
        FakeChatStore.session('chat-c', 'Gamma', 1_700_000_100, [STORE_WELCOME, { role: 'user', text: 'gamma words' }]),
      ],
      'chat-a',
    );
    const s = await openRail(store);
    await s.bridge.until((b) => b.callsOf('save_chat_session').length === 1); // the load's own save
    s.bridge.calls.length = 0;
    await s.page.locator('.chat-history-item.active').click();
    await s.page.waitForTimeout(800);
    expect(s.bridge.commands().filter((c) => c.includes('chat'))).toEqual([]);

    await s.page.getByRole('button', { name: 'Delete Beta' }).click();
    await expect.poll(() => s.page.locator('.chat-history-item').count()).toBe(2);
    expect(await s.page.locator('.msg.user').allTextContents()).toEqual(['Youalpha words']);
    expect(await s.page.locator('.chat-history-item.active .chat-history-item-title').textContent()).toBe('Alpha');

    await s.page.getByRole('button', { name: 'Delete Alpha' }).click();
    await expect.poll(() => s.page.locator('.chat-history-item').count()).toBe(1);
    await expect.poll(() => s.page.locator('.msg.user').allTextContents()).toEqual(['Yougamma words']);
    expect(await s.page.locator('.chat-history-item.active .chat-history-item-title').textContent()).toBe('Gamma');
    await s.close();
  });

  it('a failing save stops a select before the switch', async () => {
    const s = await openRail(twoChats());
    await s.bridge.until((b) => b.callsOf('save_chat_session').length === 1);
    s.bridge.answer('save_chat_session', fail('{"code":"fs","message":"Could not save chat store."}'));
    await s.page.locator('.chat-history-item', { hasText: 'Beta' }).click();
    await s.page.waitForTimeout(300);
    expect(s.bridge.callsOf('set_active_chat_session')).toEqual([]);
    expect(await s.page.locator('.chat-history-item.active .chat-history-item-title').textContent()).toBe('Alpha');
    await s.close();
  });

  it('resizes between 160 and 420 pixels and stores the clamped width', async () => {
    const s = await openRail(twoChats());
    expect(await railWidth(s.page)).toBe(220);
    const handle = s.page.getByRole('separator', { name: 'Resize chats pane' });
    await drag(s.page, handle, 0, 300);
    expect(await railWidth(s.page)).toBe(300);
    expect(await stored(s.page, 'tarnel_sidebar_width')).toBe('300');
    await drag(s.page, handle, 0, 700);
    expect(await railWidth(s.page)).toBe(420);
    expect(await stored(s.page, 'tarnel_sidebar_width')).toBe('420');
    await drag(s.page, handle, 0, 40);
    expect(await railWidth(s.page)).toBe(160);
    expect(await stored(s.page, 'tarnel_sidebar_width')).toBe('160');
    expect(await s.page.evaluate(() => [document.body.style.cursor, document.body.style.userSelect])).toEqual(['', '']);
    await s.close();
  });

  it('on the right side the width is measured from the right edge', async () => {
    const s = await openRail(twoChats(), { tarnel_sidebar_side: 'right', tarnel_sidebar_width: '250' });
    expect(await railWidth(s.page)).toBe(250);
    await drag(s.page, s.page.getByRole('separator', { name: 'Resize chats pane' }), 0, 1000 - 333);
    expect(await railWidth(s.page)).toBe(333);
    await s.close();
  });

  it('moves to the other side after a drag of 100 pixels, not 99', async () => {
    const s = await openRail(twoChats());
    const chrome = s.page.locator('.side-rail-chrome');
    await drag(s.page, chrome, 99);
    expect(await rail(s.page).getAttribute('data-side')).toBe('left');
    expect(await stored(s.page, 'tarnel_sidebar_side')).toBe(null);
    await drag(s.page, chrome, 100);
    expect(await rail(s.page).getAttribute('data-side')).toBe('right');
    expect(await stored(s.page, 'tarnel_sidebar_side')).toBe('right');
    expect(await s.page.locator('.main-layout').getAttribute('class')).toContain('rail-right');
    const railBox = (await rail(s.page).boundingBox())!;
    const layoutBox = (await s.page.locator('.main-layout').boundingBox())!;
    expect(railBox.x + railBox.width).toBe(layoutBox.x + layoutBox.width);
    // Back again: 99 to the left stays, 100 moves.
    await drag(s.page, chrome, -99);
    expect(await rail(s.page).getAttribute('data-side')).toBe('right');
    await drag(s.page, chrome, -100);
    expect(await rail(s.page).getAttribute('data-side')).toBe('left');
    expect(await stored(s.page, 'tarnel_sidebar_side')).toBe('left');
    // A press on a button of the bar starts no move.
    await drag(s.page, s.page.getByRole('button', { name: 'Collapse chats pane' }), 300);
    expect(await rail(s.page).getAttribute('data-side')).toBe('left');
    await s.close();
  });

  it('collapses to 52 pixels, expands back, and is always collapsed in panel mode', async () => {
    const s = await openRail(twoChats(), { tarnel_sidebar_width: '300' });
    expect(await railWidth(s.page)).toBe(300);
    await s.page.getByRole('button', { name: 'Collapse chats pane' }).click();
    expect(await railWidth(s.page)).toBe(52);
    expect(await stored(s.page, 'tarnel_sidebar_collapsed')).toBe('true');
    expect(await s.page.locator('.chat-history-item').count()).toBe(0);
    await s.page.getByRole('button', { name: 'Expand chats pane' }).click();
    expect(await railWidth(s.page)).toBe(300);
    expect(await stored(s.page, 'tarnel_sidebar_collapsed')).toBe('false');

    await s.bridge.untilSubscribed('window-mode-changed');
    await s.bridge.emit('window-mode-changed', 'panel');
    await expect.poll(() => railWidth(s.page)).toBe(52);
    expect(await rail(s.page).getAttribute('class')).toContain('collapsed');
    await s.bridge.emit('window-mode-changed', 'floating');
    await expect.poll(() => railWidth(s.page)).toBe(300);
    await s.close();
  });
});
