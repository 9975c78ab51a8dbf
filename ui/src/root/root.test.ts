import { describe, expect, it } from 'vitest';
import { escapeAction, shortcutAction, shortcutsAllowed, type OpenThings } from './keyboard';
import { clipboardSnippetOf, windowContextOf } from './desktopContext';
import { SUGGESTION_PROMPTS, drawSuggestions } from './suggestions';
import { nextThemeMode } from './useTheme';
import { thinkingFromOutput, thinkingFromProgress } from '../gates/useShellAndGates';

const closed: OpenThings = {
  sudoGateOpen: false,
  pathGateOpen: false,
  aboutOpen: false,
  onboardingShown: false,
  settingsOpen: false,
  knowledgeOpen: false,
};

describe('Escape ladder', () => {
  it.each([
    [{ sudoGateOpen: true, pathGateOpen: true, aboutOpen: true, onboardingShown: true, settingsOpen: true, knowledgeOpen: true }, 'deny-sudo-gate'],
    [{ sudoGateOpen: true, settingsOpen: true }, 'deny-sudo-gate'],
    [{ settingsOpen: true }, 'close-settings'],
    [{ pathGateOpen: true, aboutOpen: true }, 'deny-path-gate'],
    [{ aboutOpen: true, onboardingShown: true }, 'close-about'],
    [{ onboardingShown: true, settingsOpen: true }, 'hide-onboarding'],
    [{ settingsOpen: true, knowledgeOpen: true }, 'close-settings'],
    [{ knowledgeOpen: true }, 'close-knowledge'],
    [{}, null],
  ] as [Partial<OpenThings>, string | null][])('%j → %s', (open, action) => {
    expect(escapeAction({ ...closed, ...open })).toBe(action);
  });

  it('blocks shortcuts for the dialogs only, not for the panes', () => {
    expect(shortcutsAllowed({ ...closed, settingsOpen: true, knowledgeOpen: true })).toBe(true);
    for (const k of ['sudoGateOpen', 'pathGateOpen', 'aboutOpen', 'onboardingShown'] as const) {
      expect([k, shortcutsAllowed({ ...closed, [k]: true })]).toEqual([k, false]);
    }
  });
});

describe('shortcuts', () => {
  const press = (key: string, ctrlKey = false, metaKey = false) => shortcutAction({ key, ctrlKey, metaKey });
  it.each([
    ['k', true, false, 'focus-composer'],
    ['K', true, false, 'focus-composer'],
    ['l', false, true, 'focus-composer'],
    [',', true, false, 'open-settings'],
    ['n', false, true, 'new-chat'],
    ['N', true, false, 'new-chat'],
    ['n', false, false, null],
    ['j', true, false, null],
    ['Escape', true, false, null],
  ] as const)('%s with ctrl %s meta %s → %s', (key, ctrl, meta, action) => {
    expect(press(key, ctrl, meta)).toBe(action);
  });
});

describe('clipboard preview', () => {
  it.each([
    ['a'.repeat(31), `${'a'.repeat(30)}...`],
    ['a'.repeat(30), 'a'.repeat(30)],
    ['', 'Empty'],
    ['   \n\t', 'Empty'],
    [null, 'Empty'],
    [' x ', 'x'],
    [`${'é'.repeat(40)}`, `${'é'.repeat(30)}...`],
    [`${'d'.repeat(29)}🍄🍄`, `${'d'.repeat(29)}...`],
    [`${'d'.repeat(28)}🍄🍄`, `${'d'.repeat(28)}🍄...`],
  ])('%j → %j', (text, shown) => {
    expect(clipboardSnippetOf(text)).toBe(shown);
  });
});

describe('active window', () => {
  it.each([
    [{ app_name: 'code', window_title: 'x.cpp' }, { activeApp: 'code', activeTitle: 'x.cpp' }],
    [{ app_name: '', window_title: '' }, { activeApp: 'Desktop', activeTitle: 'Screen' }],
    [{ app_name: 'Unknown', window_title: 'Unknown Window' }, { activeApp: 'Unknown', activeTitle: 'Unknown Window' }],
    [{}, { activeApp: 'Desktop', activeTitle: 'Screen' }],
    [null, null],
    ['code', null],
    [[1], null],
  ])('%j → %j', (answer, shown) => {
    expect(windowContextOf(answer)).toEqual(shown);
  });
});

describe('suggestion draw', () => {
  it('keeps three distinct prompts and swaps from the last index down (Fisher-Yates)', () => {
    // random() = 0 swaps each index with 0 in turn: the list rotates by one.
    expect(drawSuggestions(['a', 'b', 'c', 'd'], () => 0)).toEqual(['b', 'c', 'd']);
    // Just below 1 keeps every element in place.
    expect(drawSuggestions(['a', 'b', 'c', 'd'], () => 0.999)).toEqual(['a', 'b', 'c']);
    expect(drawSuggestions(['a', 'b'])).toHaveLength(2);
    const drawn = drawSuggestions();
    expect(new Set(drawn).size).toBe(3);
    expect(drawn.every((p) => SUGGESTION_PROMPTS.includes(p))).toBe(true);
    expect(SUGGESTION_PROMPTS).toHaveLength(20);
  });
});

describe('theme cycle', () => {
  it('moves light → dark → system → light, and anything else to light', () => {
    expect(['light', 'dark', 'system', 'blue'].map(nextThemeMode)).toEqual(['dark', 'system', 'light', 'light']);
  });
});

describe('thinking text from the shell events', () => {
  it('shows the last 12 lines of the output, at most 500 characters', () => {
    const lines = Array.from({ length: 20 }, (_, i) => `line ${i + 1}`).join('\r\n');
    expect(thinkingFromOutput(lines)).toBe(Array.from({ length: 12 }, (_, i) => `line ${i + 9}`).join('\n'));
    expect(thinkingFromOutput(`${'x'.repeat(600)}\n`)).toBe('x'.repeat(500));
    expect(thinkingFromOutput('\n \n')).toBeNull();
  });

  it.each([
    [{ phase: 'running', command: 'ls', message: 'm' }, 'Running: ls'],
    [{ phase: 'running', command: '', message: 'Started' }, 'Started'],
    [{ phase: 'stalled', command: 'x' }, 'Stalled — waiting for terminal output…'],
    [{ phase: 'timeout' }, 'Timed out — captured partial output.'],
    [{ phase: 'done' }, null],
    [null, null],
  ])('progress %j → %j', (p, text) => {
    expect(thinkingFromProgress(p)).toBe(text);
  });
});
