import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { convertFileSrc, getCurrentWindow, invoke, listen, opener, dialog } from './index';

// A stand-in for the native end: records each message and answers through a
// function the test sets, with the envelope text the native side sends.
type Answer = (msg: { cmd: string; args: Record<string, unknown>; token: string }) => unknown;
let calls: { cmd: string; args: Record<string, unknown>; token: string }[] = [];
let answer: Answer = () => ({ ok: true, value: null });
const g = globalThis as Record<string, unknown>;

beforeEach(() => {
  calls = [];
  g.__tarnelBridge = { token: 'tok-1' };
  g.webkit = {
    messageHandlers: {
      tarnel: {
        postMessage: async (text: unknown) => {
          const msg = JSON.parse(String(text));
          calls.push(msg);
          return JSON.stringify(answer(msg));
        },
      },
    },
  };
});
afterEach(() => {
  delete g.webkit;
});

function push(event: string, payload: unknown) {
  (g.__tarnelEmit as (e: string, p: string) => void)(event, JSON.stringify(payload));
}

describe('invoke', () => {
  it('sends name, arguments and token, and resolves with the value', async () => {
    answer = () => ({ ok: true, value: { a: [1, 'x'] } });
    await expect(invoke('get_chat_store', { k: 1 })).resolves.toEqual({ a: [1, 'x'] });
    expect(calls).toEqual([{ cmd: 'get_chat_store', args: { k: 1 }, token: 'tok-1' }]);
  });

  it('rejects with the exact error string, structured errors included', async () => {
    const structured = '{"code":"fs","message":"m","retryable":false}';
    for (const text of ['Command nope not found', structured, '']) {
      answer = () => ({ ok: false, error: text });
      await expect(invoke('nope')).rejects.toBe(text);
    }
  });

  it('rejects with a text when the bridge is absent or the reply is malformed', async () => {
    answer = () => 'not an envelope';
    await expect(invoke('x')).rejects.toBe('Malformed reply to x');
    delete g.webkit;
    await expect(invoke('x')).rejects.toBe('The native bridge is not available');
  });
});

describe('listen', () => {
  it('delivers pushed events until unlistened, and tells the native side both ends', async () => {
    let next = 7;
    answer = (m) => ({ ok: true, value: m.cmd === 'plugin:event|listen' ? next++ : null });
    const seen: unknown[] = [];
    const other: unknown[] = [];
    const un = await listen<string>('shell-output', (e) => seen.push(e.payload));
    await listen('menu-new-chat', (e) => other.push(e.payload));
    push('shell-output', 'a');
    push('shell-output', { b: 2 });
    push('unrelated', 1);
    un();
    un(); // a second call changes nothing
    push('shell-output', 'late');
    expect(seen).toEqual(['a', { b: 2 }]);
    expect(other).toEqual([]);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['plugin:event|listen', { event: 'shell-output' }],
      ['plugin:event|listen', { event: 'menu-new-chat' }],
      ['plugin:event|unlisten', { event: 'shell-output', eventId: 7 }],
    ]);
  });

  it('keeps delivering to other listeners when one throws', async () => {
    let next = 1;
    answer = () => ({ ok: true, value: next++ });
    const seen: number[] = [];
    await listen('e', () => {
      throw new Error('boom');
    });
    await listen<number>('e', (e) => seen.push(e.payload));
    const log = console.error;
    console.error = () => {};
    push('e', 5);
    console.error = log;
    expect(seen).toEqual([5]);
  });
});

describe('built-in operations', () => {
  it('map to their plugin names', async () => {
    answer = () => ({ ok: true, value: null });
    const w = getCurrentWindow();
    await w.minimize();
    await w.toggleMaximize();
    await w.hide();
    await w.startDragging();
    await w.internalToggleMaximize();
    await opener.openUrl('https://example.org/');
    await dialog.open({ multiple: true, filters: [{ name: 'Images', extensions: ['png'] }] });
    expect(calls.map((c) => c.cmd)).toEqual([
      'plugin:window|minimize',
      'plugin:window|toggle_maximize',
      'plugin:window|hide',
      'plugin:window|start_dragging',
      'plugin:window|internal_toggle_maximize',
      'plugin:opener|open_url',
      'plugin:dialog|open',
    ]);
    expect(calls[0].args).toEqual({ label: 'main' });
    expect(calls[6].args).toEqual({ options: { multiple: true, filters: [{ name: 'Images', extensions: ['png'] }] } });
  });

  it('turns a local path into an asset address', () => {
    expect(convertFileSrc('/home/u/a b#?.png')).toBe('asset://localhost/%2Fhome%2Fu%2Fa%20b%23%3F.png');
  });
});
