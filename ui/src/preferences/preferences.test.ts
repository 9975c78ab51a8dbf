import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import * as prefs from './preferences';

// Local storage as the web view keeps it: text values by key.
class MemoryStorage {
  map = new Map<string, string>();
  getItem(k: string) {
    return this.map.has(k) ? this.map.get(k)! : null;
  }
  setItem(k: string, v: string) {
    this.map.set(k, String(v));
  }
  removeItem(k: string) {
    this.map.delete(k);
  }
}

const g = globalThis as Record<string, unknown>;
let store: MemoryStorage;
beforeEach(() => {
  store = new MemoryStorage();
  g.localStorage = store;
});
afterEach(() => {
  delete g.localStorage;
  delete g.webkit;
  vi.restoreAllMocks();
});

// One row per reader: the stored text (null = missing) and what it reads as.
const readerCases: [string, () => unknown, string | null, unknown][] = [
  ['brask_theme', prefs.readThemeMode, null, 'system'],
  ['brask_theme', prefs.readThemeMode, 'dark', 'dark'],
  ['brask_theme', prefs.readThemeMode, 'light', 'light'],
  ['brask_theme', prefs.readThemeMode, 'system', 'system'],
  ['brask_theme', prefs.readThemeMode, 'blue', 'system'],
  ['brask_theme', prefs.readThemeMode, 'Dark', 'system'],
  ['brask_onboarding_complete', prefs.readOnboardingComplete, 'true', true],
  ['brask_onboarding_complete', prefs.readOnboardingComplete, 'TRUE', false],
  ['brask_onboarding_complete', prefs.readOnboardingComplete, '1', false],
  ['brask_onboarding_complete', prefs.readOnboardingComplete, null, false],
  ['brask_provider', prefs.readProvider, 'local', 'local'],
  ['brask_provider', prefs.readProvider, 'Local', 'cloud'],
  ['brask_provider', prefs.readProvider, null, 'cloud'],
  ['brask_model', prefs.readModel, '', 'deepseek-chat'],
  ['brask_model', prefs.readModel, null, 'deepseek-chat'],
  ['brask_model', prefs.readModel, ' gpt-4o ', ' gpt-4o '],
  ['brask_local_model', prefs.readLocalModel, '', 'llama3.2'],
  ['brask_local_model', prefs.readLocalModel, 'qwen2.5', 'qwen2.5'],
  ['brask_update_channel', prefs.readUpdateChannel, 'beta', 'beta'],
  ['brask_update_channel', prefs.readUpdateChannel, 'Beta', 'stable'],
  ['brask_update_channel', prefs.readUpdateChannel, null, 'stable'],
  ['brask_auto_check_updates', prefs.readAutoCheckUpdates, 'true', true],
  ['brask_auto_check_updates', prefs.readAutoCheckUpdates, 'yes', false],
  ['brask_error_log', prefs.readErrorLog, 'true', true],
  ['brask_error_log', prefs.readErrorLog, 'false', false],
  ['brask_voice_input', prefs.readVoiceInput, 'true', true],
  ['brask_voice_input', prefs.readVoiceInput, ' true', false],
  ['tarnel_sidebar_collapsed', prefs.readSidebarCollapsed, 'true', true],
  ['tarnel_sidebar_collapsed', prefs.readSidebarCollapsed, null, false],
  ['tarnel_sidebar_side', prefs.readSidebarSide, 'right', 'right'],
  ['tarnel_sidebar_side', prefs.readSidebarSide, 'RIGHT', 'left'],
  ['tarnel_sidebar_side', prefs.readSidebarSide, null, 'left'],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, null, 220],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '100', 160],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '999.6', 420],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '300.5', 301],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '300.4', 300],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '  250 ', 250],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, 'wide', 220],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '', 220],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '   ', 220],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '250px', 220],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '0x120', 220],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, 'Infinity', 220],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '1e999', 220],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '2.5e2', 250],
  ['tarnel_sidebar_width', prefs.readSidebarWidth, '-5', 160],
];

describe('preference readers', () => {
  it.each(readerCases)('%s holding %j reads as expected', (key, reader, stored, expected) => {
    if (stored !== null) store.setItem(key, stored);
    const before = new Map(store.map);
    expect([stored, reader()]).toEqual([stored, expected]);
    expect(store.map).toEqual(before); // reading never writes
  });

  it('read defaults when local storage is unavailable or throws', () => {
    delete g.localStorage;
    expect(prefs.readThemeMode()).toBe('system');
    g.localStorage = {
      getItem() {
        throw new Error('denied');
      },
    };
    expect(prefs.readSidebarWidth()).toBe(220);
    expect(prefs.readProvider()).toBe('cloud');
  });
});

describe('preference writers', () => {
  it('write the texts the readers take back', () => {
    prefs.writeThemeMode('dark');
    prefs.writeOnboardingComplete();
    prefs.writeProvider('local');
    prefs.writeModel('deepseek-reasoner');
    prefs.writeLocalModel('qwen2.5');
    prefs.writeUpdateChannel('beta');
    prefs.writeAutoCheckUpdates(true);
    prefs.writeErrorLog(false);
    prefs.writeVoiceInput(true);
    prefs.writeSidebarCollapsed(true);
    prefs.writeSidebarSide('right');
    prefs.writeSidebarWidth(301);
    expect(Object.fromEntries(store.map)).toEqual({
      brask_theme: 'dark',
      brask_onboarding_complete: 'true',
      brask_provider: 'local',
      brask_model: 'deepseek-reasoner',
      brask_local_model: 'qwen2.5',
      brask_update_channel: 'beta',
      brask_auto_check_updates: 'true',
      brask_error_log: 'false',
      brask_voice_input: 'true',
      tarnel_sidebar_collapsed: 'true',
      tarnel_sidebar_side: 'right',
      tarnel_sidebar_width: '301',
    });
    expect(prefs.readSidebarWidth()).toBe(301);
    expect(prefs.readProvider()).toBe('local');
  });
});

describe('theme resolution', () => {
  it.each([
    ['light', false, 'light'],
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
  ] as const)('%s with a dark OS preference %s is %s', (mode, dark, expected) => {
    expect(prefs.resolveTheme(mode, dark)).toBe(expected);
  });
});

describe('width clamp', () => {
  it.each([
    [159.4, 160],
    [160, 160],
    [419.5, 420],
    [421, 420],
    [222.5, 223],
  ])('%d becomes %d', (w, expected) => {
    expect(prefs.clampSidebarWidth(w)).toBe(expected);
  });
});

// The credential wrappers over a stand-in native end that answers each call
// with the envelope the native side sends.
function bridge(answer: (cmd: string, args: Record<string, unknown>) => { ok: boolean; value?: unknown; error?: string }) {
  const calls: [string, Record<string, unknown>][] = [];
  g.webkit = {
    messageHandlers: {
      tarnel: {
        postMessage: async (text: string) => {
          const m = JSON.parse(text);
          calls.push([m.cmd, m.args]);
          return JSON.stringify(answer(m.cmd, m.args));
        },
      },
    },
  };
  return calls;
}

describe('credential wrappers', () => {
  it('pass the account and value through and give the stored answers', async () => {
    const calls = bridge((cmd) => {
      if (cmd === 'get_credential') return { ok: true, value: 'http://127.0.0.1:11434' };
      if (cmd === 'has_credential' || cmd === 'has_llm_configured') return { ok: true, value: true };
      return { ok: true, value: null };
    });
    expect(await prefs.readCredential('ollama_url')).toBe('http://127.0.0.1:11434');
    expect(await prefs.hasCredential('llm_api_key')).toBe(true);
    expect(await prefs.hasLlmConfigured()).toBe(true);
    await prefs.storeCredential('cloud_api_base_url', ' https://x/ ');
    await prefs.deleteCredential('llm_api_key');
    expect(calls).toEqual([
      ['get_credential', { key: 'ollama_url' }],
      ['has_credential', { key: 'llm_api_key' }],
      ['has_llm_configured', {}],
      ['store_credential', { key: 'cloud_api_base_url', value: ' https://x/ ' }],
      ['delete_credential', { key: 'llm_api_key' }],
    ]);
  });

  it('make a broken credential store look unconfigured, but pass write failures on', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const failure = 'Failed to retrieve credential from system keychain: locked';
    bridge(() => ({ ok: false, error: failure }));
    expect(await prefs.readCredential('ollama_url')).toBe('');
    expect(await prefs.hasCredential('llm_api_key')).toBe(false);
    expect(await prefs.hasLlmConfigured()).toBe(false);
    await expect(prefs.storeCredential('ollama_url', 'x')).rejects.toBe(failure);
    await expect(prefs.deleteCredential('ollama_url')).rejects.toBe(failure);
  });

  it('read a null answer as the empty text and a non-true answer as false', async () => {
    bridge((cmd) => ({ ok: true, value: cmd === 'get_credential' ? null : 'yes' }));
    expect(await prefs.readCredential('ollama_url')).toBe('');
    expect(await prefs.hasCredential('ollama_url')).toBe(false);
  });
});
