// The page's own preferences in local storage, read back with fixed defaults,
// and the page's wrappers of the credential-store commands. Secrets never go
// to local storage: keys and endpoints live in the credential store.
import { invoke } from '../shell';

export type ThemeMode = 'light' | 'dark' | 'system';
export type ResolvedTheme = 'light' | 'dark';
export type Provider = 'cloud' | 'local';
export type UpdateChannel = 'stable' | 'beta';
export type RailSide = 'left' | 'right';

export const KEYS = {
  theme: 'brask_theme',
  onboardingComplete: 'brask_onboarding_complete',
  provider: 'brask_provider',
  model: 'brask_model',
  localModel: 'brask_local_model',
  updateChannel: 'brask_update_channel',
  autoCheckUpdates: 'brask_auto_check_updates',
  errorLog: 'brask_error_log',
  voiceInput: 'brask_voice_input',
  sidebarCollapsed: 'tarnel_sidebar_collapsed',
  sidebarSide: 'tarnel_sidebar_side',
  sidebarWidth: 'tarnel_sidebar_width',
} as const;

export const DEFAULT_CLOUD_MODEL = 'deepseek-chat';
export const DEFAULT_LOCAL_MODEL = 'llama3.2';
export const SIDEBAR_WIDTH_DEFAULT = 220;
export const SIDEBAR_WIDTH_MIN = 160;
export const SIDEBAR_WIDTH_MAX = 420;

// Storage that is missing or refuses access (private modes, quota) reads as
// empty and swallows writes: reading a preference never fails.
function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function read(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function write(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch (e) {
    console.error(`could not store ${key}`, e);
  }
}

function readFlag(key: string): boolean {
  return read(key) === 'true';
}

function writeFlag(key: string, value: boolean): void {
  write(key, value ? 'true' : 'false');
}

function readText(key: string, fallback: string): string {
  const v = read(key);
  return v === null || v === '' ? fallback : v;
}

// --- Theme -----------------------------------------------------------------

export function readThemeMode(): ThemeMode {
  const v = read(KEYS.theme);
  return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
}
export function writeThemeMode(mode: string): void {
  write(KEYS.theme, mode);
}

export const DARK_QUERY = '(prefers-color-scheme: dark)';

export function systemPrefersDark(): boolean {
  try {
    return globalThis.matchMedia?.(DARK_QUERY).matches ?? false;
  } catch {
    return false;
  }
}

/** "light" and "dark" stand for themselves; "system" follows the OS preference. */
export function resolveTheme(mode: ThemeMode, prefersDark: boolean = systemPrefersDark()): ResolvedTheme {
  if (mode === 'light' || mode === 'dark') return mode;
  return prefersDark ? 'dark' : 'light';
}

export function applyTheme(theme: ResolvedTheme): void {
  document.documentElement.setAttribute('data-theme', theme);
}

// --- Onboarding, providers and models ---------------------------------------

export function readOnboardingComplete(): boolean {
  return readFlag(KEYS.onboardingComplete);
}
export function writeOnboardingComplete(): void {
  write(KEYS.onboardingComplete, 'true');
}

export function readProvider(): Provider {
  return read(KEYS.provider) === 'local' ? 'local' : 'cloud';
}
export function writeProvider(provider: string): void {
  write(KEYS.provider, provider);
}

export function readModel(): string {
  return readText(KEYS.model, DEFAULT_CLOUD_MODEL);
}
export function writeModel(model: string): void {
  write(KEYS.model, model);
}

export function readLocalModel(): string {
  return readText(KEYS.localModel, DEFAULT_LOCAL_MODEL);
}
export function writeLocalModel(model: string): void {
  write(KEYS.localModel, model);
}

// --- Updates and diagnostics --------------------------------------------------

export function readUpdateChannel(): UpdateChannel {
  return read(KEYS.updateChannel) === 'beta' ? 'beta' : 'stable';
}
export function writeUpdateChannel(channel: string): void {
  write(KEYS.updateChannel, channel);
}

export function readAutoCheckUpdates(): boolean {
  return readFlag(KEYS.autoCheckUpdates);
}
export function writeAutoCheckUpdates(on: boolean): void {
  writeFlag(KEYS.autoCheckUpdates, on);
}

export function readErrorLog(): boolean {
  return readFlag(KEYS.errorLog);
}
export function writeErrorLog(on: boolean): void {
  writeFlag(KEYS.errorLog, on);
}

export function readVoiceInput(): boolean {
  return readFlag(KEYS.voiceInput);
}
export function writeVoiceInput(on: boolean): void {
  writeFlag(KEYS.voiceInput, on);
}

// --- Chats rail ------------------------------------------------------------------

export function readSidebarCollapsed(): boolean {
  return readFlag(KEYS.sidebarCollapsed);
}
export function writeSidebarCollapsed(collapsed: boolean): void {
  writeFlag(KEYS.sidebarCollapsed, collapsed);
}

export function readSidebarSide(): RailSide {
  return read(KEYS.sidebarSide) === 'right' ? 'right' : 'left';
}
export function writeSidebarSide(side: string): void {
  write(KEYS.sidebarSide, side);
}

/** Rounds to the nearest integer and keeps the width within 160..420. */
export function clampSidebarWidth(width: number): number {
  return Math.min(SIDEBAR_WIDTH_MAX, Math.max(SIDEBAR_WIDTH_MIN, Math.round(width)));
}

// A plain decimal number with optional sign, fraction and exponent. Number()
// alone would take "" and "  " as 0, and hexadecimal or binary forms.
const DECIMAL = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?$/;

/** The stored width text as a width: 220 unless it is a finite decimal number. */
export function parseSidebarWidth(text: string | null): number {
  if (text === null) return SIDEBAR_WIDTH_DEFAULT;
  const t = text.trim();
  if (!DECIMAL.test(t)) return SIDEBAR_WIDTH_DEFAULT;
  const n = Number(t);
  return Number.isFinite(n) ? clampSidebarWidth(n) : SIDEBAR_WIDTH_DEFAULT;
}

export function readSidebarWidth(): number {
  return parseSidebarWidth(read(KEYS.sidebarWidth));
}
export function writeSidebarWidth(width: number): void {
  write(KEYS.sidebarWidth, String(width));
}

// --- Credential store ----------------------------------------------------------------

export type CredentialAccount = 'ollama_url' | 'llm_api_key' | 'cloud_api_base_url';

/** The stored text of an account; the empty text when there is none or reading fails. */
export async function readCredential(key: CredentialAccount): Promise<string> {
  try {
    const v = await invoke<string | null>('get_credential', { key });
    return typeof v === 'string' ? v : '';
  } catch (e) {
    console.error('get_credential failed', e);
    return '';
  }
}

/** Stores a credential; a failure reaches the caller. */
export async function storeCredential(key: CredentialAccount, value: string): Promise<void> {
  await invoke('store_credential', { key, value });
}

/** Removes a credential; a failure reaches the caller. */
export async function deleteCredential(key: CredentialAccount): Promise<void> {
  await invoke('delete_credential', { key });
}

/** Whether the account holds a non-blank text; false when asking fails. */
export async function hasCredential(key: CredentialAccount): Promise<boolean> {
  try {
    return (await invoke<boolean>('has_credential', { key })) === true;
  } catch (e) {
    console.error('has_credential failed', e);
    return false;
  }
}

/** Whether any model is configured at all; false when asking fails. */
export async function hasLlmConfigured(): Promise<boolean> {
  try {
    return (await invoke<boolean>('has_llm_configured', {})) === true;
  } catch (e) {
    console.error('has_llm_configured failed', e);
    return false;
  }
}
