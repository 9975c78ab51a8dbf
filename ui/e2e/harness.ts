// The browser side of the page tests: Debian's Chromium through playwright-core,
// and a fake native bridge installed before the page loads.
//
// The fake sits exactly where the program's web view puts its bridge: the page
// posts JSON text {cmd, args, token} to window.webkit.messageHandlers.tarnel
// and gets the JSON text of an {ok, value} / {ok:false, error} envelope back;
// events arrive through window.__tarnelEmit(name, payloadJsonText). So the
// page's production code, its shell client included, runs unchanged.
import { inject } from 'vitest';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';

export const CHROMIUM = process.env.TARNEL_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser(): Promise<Browser> {
  // playwright-core gives every launch a fresh, temporary user-data-dir.
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

export const BRIDGE_TOKEN = 'test-bridge-token';

/** An answer that rejects the call with this error text. */
export class Failure {
  constructor(readonly error: string) {}
}
export const fail = (error: string) => new Failure(error);

type Answer = unknown | Failure | ((args: Record<string, unknown>) => unknown | Promise<unknown>);

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  token: string;
}

/** A reply held back until the test lets it go. */
export class HeldReply {
  private waiters: (() => void)[] = [];
  private arrivals = 0;
  private openFn: ((a: Answer | undefined) => void) | null = null;
  private readonly gate: Promise<Answer | undefined>;
  constructor(readonly cmd: string) {
    this.gate = new Promise((r) => (this.openFn = r));
  }
  /** Resolves once the command has been called. */
  async called(): Promise<void> {
    if (this.arrivals > 0) return;
    await new Promise<void>((r) => this.waiters.push(r));
  }
  /** Lets the held calls go, with their table answer or with `answer`. */
  release(answer?: Answer): void {
    this.openFn?.(answer);
  }
  /** @internal */
  async wait(): Promise<Answer | undefined> {
    this.arrivals++;
    this.waiters.splice(0).forEach((w) => w());
    return this.gate;
  }
}

const DEFAULT_PLATFORM = {
  os: 'linux',
  trayRegionLabel: 'System tray',
  panelModeMenuLabel: 'System Tray Panel',
  hideToTrayLabel: 'Hide to System Tray',
  trayTooltip: 'Tarnel — click to open from the system tray',
  usesOverlayTitlebar: false,
  hideInAppTitlebarWhenWindowed: true,
  supportsActiveWindowContext: true,
  supportsClipboardContext: true,
  supportsAccessibilitySettings: false,
  linuxSessionType: 'x11',
  trayLeftClickOpensMenu: true,
};

const WELCOME = { role: 'assistant', text: 'Welcome back.', command_executed: null };

/** Answers of a healthy native side at start, by command. */
export function defaultTable(): Record<string, Answer> {
  let nextChat = 2;
  return {
    get_platform_info: DEFAULT_PLATFORM,
    get_window_mode: 'floating',
    get_active_window: { app_name: 'code', os: 'linux', window_title: 'main.cpp' },
    get_clipboard_text: 'hello',
    check_accessibility_permissions: true,
    request_accessibility_permissions: null,
    get_env_llm_config: { deepseek_configured: true },
    has_llm_configured: true,
    get_chat_store: { active_id: 'chat-1', sessions: [{ id: 'chat-1', title: 'New chat', updated_at: 1_700_000_000, preview: '' }] },
    load_chat_session: (a) => ({ id: a.id, title: 'New chat', created_at: 1_700_000_000, updated_at: 1_700_000_000, messages: [WELCOME] }),
    create_chat_session: () => ({ id: `chat-${nextChat++}`, title: 'New chat', created_at: 1_700_000_100, updated_at: 1_700_000_100, messages: [WELCOME] }),
    set_active_chat_session: null,
    save_chat_session: (a) => ({ id: a.id, title: 'New chat', updated_at: 1_700_000_200, preview: '' }),
    set_window_mode: null,
    check_for_updates: { available: false, currentVersion: '0.2.0-1', version: null, notes: null, date: null, channel: 'stable' },
    shell_session_interrupt: null,
    remove_staged_attachments: null,
  };
}

export class FakeBridge {
  readonly calls: Call[] = [];
  readonly unknown: string[] = [];
  private table: Record<string, Answer>;
  private held = new Map<string, HeldReply>();
  private listeners = new Map<number, string>();
  private nextListener = 1;
  private callWaiters: (() => void)[] = [];
  page: Page | null = null;

  constructor(overrides: Record<string, Answer> = {}) {
    this.table = { ...defaultTable(), ...overrides };
  }

  /** Sets the answer of a command: a value, fail(text), or a function of the arguments. */
  answer(cmd: string, a: Answer): void {
    this.table[cmd] = a;
  }

  /** Holds back every reply to `cmd` until the returned handle is released. */
  hold(cmd: string): HeldReply {
    const h = new HeldReply(cmd);
    this.held.set(cmd, h);
    return h;
  }

  /** The names of the page's own commands, in call order (event plumbing left out). */
  commands(): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:event|'));
  }

  callsOf(cmd: string): Call[] {
    return this.calls.filter((c) => c.cmd === cmd);
  }

  /** Events the page is subscribed to right now. */
  subscribed(): string[] {
    return [...this.listeners.values()];
  }

  /** Waits until `predicate` holds for the call log. */
  async until(predicate: (b: FakeBridge) => boolean, what = 'the expected calls', timeoutMs = 5000): Promise<void> {
    const deadline = Date.now() + timeoutMs;
    while (!predicate(this)) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`timed out waiting for ${what}; calls: ${JSON.stringify(this.commands())}`);
      await new Promise<void>((r) => {
        const t = setTimeout(r, Math.min(left, 100));
        this.callWaiters.push(() => {
          clearTimeout(t);
          r();
        });
      });
    }
  }

  /** Waits until the page has subscribed to `event`. */
  untilSubscribed(event: string): Promise<void> {
    return this.until((b) => b.subscribed().includes(event), `a subscription to ${event}`);
  }

  /** Pushes an event the way the host does: the JSON text of the payload on the page's main thread. */
  async emit(event: string, payload: unknown = null): Promise<void> {
    if (!this.page) throw new Error('no page');
    await this.page.evaluate(
      ([name, text]) => (window as unknown as { __tarnelEmit: (e: string, p: string) => void }).__tarnelEmit(name, text),
      [event, JSON.stringify(payload)] as const,
    );
  }

  /** @internal Handles one posted message and gives the envelope text back. */
  async handle(text: string): Promise<string> {
    const msg = JSON.parse(text) as Call;
    this.calls.push(msg);
    this.callWaiters.splice(0).forEach((w) => w());
    if (msg.token !== BRIDGE_TOKEN) return JSON.stringify({ ok: false, error: 'bad token' });
    if (msg.cmd === 'plugin:event|listen') {
      const id = this.nextListener++;
      this.listeners.set(id, String(msg.args.event));
      return JSON.stringify({ ok: true, value: id });
    }
    if (msg.cmd === 'plugin:event|unlisten') {
      this.listeners.delete(Number(msg.args.eventId));
      return JSON.stringify({ ok: true, value: null });
    }
    let answer: Answer | undefined = this.table[msg.cmd];
    const held = this.held.get(msg.cmd);
    if (held) {
      const given = await held.wait();
      if (given !== undefined) answer = given;
    }
    if (!(msg.cmd in this.table) && answer === undefined) {
      this.unknown.push(msg.cmd);
      return JSON.stringify({ ok: false, error: `Command ${msg.cmd} not found` });
    }
    try {
      const value = typeof answer === 'function' ? await (answer as (a: Record<string, unknown>) => unknown)(msg.args) : answer;
      if (value instanceof Failure) return JSON.stringify({ ok: false, error: value.error });
      return JSON.stringify({ ok: true, value: value ?? null });
    } catch (e) {
      return JSON.stringify({ ok: false, error: typeof e === 'string' ? e : String(e) });
    }
  }
}

export interface OpenOptions {
  bridge?: FakeBridge;
  /** Another page than the program's own (a test page of single components). */
  origin?: string;
  /** Local storage of the page's origin before the page loads. */
  storage?: Record<string, string>;
  colorScheme?: 'light' | 'dark';
  /** Install Playwright's clock before loading, for the page's timers. */
  clock?: boolean;
  /** Wait for the full layout (default) or only for the page to start loading. */
  waitFor?: 'ready' | 'commit';
  viewport?: { width: number; height: number };
  /** Runs after the context is set up and before the page loads (extra routes, for instance). */
  beforeLoad?: (context: BrowserContext) => Promise<void>;
}

export interface PageSession {
  context: BrowserContext;
  page: Page;
  bridge: FakeBridge;
  origin: string;
  /** Requests that tried to leave the page's origin (aborted). */
  foreignRequests: string[];
  /** Uncaught errors of the page. */
  pageErrors: string[];
  /** Closes the context and fails when a guard caught something. */
  close(): Promise<void>;
}

export async function openPage(browser: Browser, options: OpenOptions = {}): Promise<PageSession> {
  const origin = options.origin ?? inject('pageOrigin');
  const bridge = options.bridge ?? new FakeBridge();
  const context = await browser.newContext({
    locale: 'en-US',
    timezoneId: 'UTC',
    colorScheme: options.colorScheme ?? 'light',
    viewport: options.viewport ?? { width: 900, height: 700 },
  });
  const foreignRequests: string[] = [];
  const pageErrors: string[] = [];
  const sameOrigin = (url: string) => url === origin || url.startsWith(`${origin}/`) || url.startsWith('data:') || url.startsWith('blob:');
  context.on('request', (r) => {
    if (!sameOrigin(r.url())) foreignRequests.push(r.url());
  });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (sameOrigin(url)) return route.fallback();
    if (!foreignRequests.includes(url)) foreignRequests.push(url);
    return route.abort('blockedbyclient');
  });
  await context.exposeBinding('__fakeBridgePost', (_source, text: string) => bridge.handle(text));
  await context.addInitScript(
    ({ token, storage }) => {
      const w = window as unknown as Record<string, unknown>;
      w.__tarnelBridge = { token };
      w.webkit = {
        messageHandlers: {
          tarnel: { postMessage: (text: string) => (w.__fakeBridgePost as (t: string) => Promise<string>)(text) },
        },
      };
      // Seed local storage once per context, before the page's first script.
      if (storage && !sessionStorage.getItem('__seeded')) {
        for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
        sessionStorage.setItem('__seeded', '1');
      }
    },
    { token: BRIDGE_TOKEN, storage: options.storage ?? null },
  );
  if (options.beforeLoad) await options.beforeLoad(context);
  const page = await context.newPage();
  bridge.page = page;
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  if (options.clock) await page.clock.install();
  await page.goto(`${origin}/`, { waitUntil: 'commit' });
  if ((options.waitFor ?? 'ready') === 'ready') await page.locator('.app-container[data-ready="true"]').waitFor();
  return {
    context,
    page,
    bridge,
    origin,
    foreignRequests,
    pageErrors,
    async close() {
      await context.close();
      if (foreignRequests.length) throw new Error(`requests left the page's origin: ${foreignRequests.join(', ')}`);
      if (pageErrors.length) throw new Error(`uncaught page errors: ${pageErrors.join(' | ')}`);
      if (bridge.unknown.length) throw new Error(`commands without an answer: ${bridge.unknown.join(', ')}`);
    },
  };
}

/** Where screenshots go: $TARNEL_ARTIFACTS, else build/artifacts in the source tree. */
export function artifactsDir(): string {
  const dir = process.env.TARNEL_ARTIFACTS ?? resolve(__dirname, '..', '..', 'build', 'artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}
export const artifactPath = (name: string) => join(artifactsDir(), name);
