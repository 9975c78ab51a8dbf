// The page's side of the chat store: the page's message form, the stored form
// and the mappers between them, the wrappers of the store's commands, and the
// pure rules of the session list.
import { invoke } from '../shell';
import type { BackendErrorPayload } from '../errors/backendErrors';

/** A command's result as a message keeps it (the stored result's fields and keys). */
export interface CommandResult {
  success: boolean;
  stdout: string;
  stderr: string;
  status_code: number | null;
  cwd?: string;
  state?: string;
  message?: string;
  duration_ms?: number;
}

/** A file sent with a user message. */
export interface StagedAttachment {
  id: string;
  name: string;
  path: string;
  mime: string;
  kind: string;
  sizeBytes: number;
}

export interface UiChatMessage {
  role: 'user' | 'assistant';
  text: string;
  commandExecuted?: string;
  commandResult?: CommandResult;
  attachments?: StagedAttachment[];
  errorPayload?: BackendErrorPayload;
}

export interface StoredChatMessage {
  role: string;
  text: string;
  command_executed?: string | null;
  command_result?: CommandResult | null;
}

export interface ChatSessionSummary {
  id: string;
  title: string;
  updated_at: number;
  preview: string;
}

export interface ChatSession {
  id: string;
  title: string;
  created_at: number;
  updated_at: number;
  messages: StoredChatMessage[];
}

export interface ChatStoreView {
  active_id: string | null;
  sessions: ChatSessionSummary[];
}

const RESULT_FIELDS = ['success', 'stdout', 'stderr', 'status_code', 'cwd', 'state', 'message', 'duration_ms'] as const;

function copyResult(r: CommandResult): CommandResult {
  const out: Record<string, unknown> = {};
  for (const k of RESULT_FIELDS) {
    if (r[k] !== undefined) out[k] = r[k];
  }
  return out as unknown as CommandResult;
}

/** The page's messages as the store keeps them; attachments and error banners are not kept. */
export function toStoredMessages(messages: UiChatMessage[]): StoredChatMessage[] {
  return messages.map((m) => {
    const stored: StoredChatMessage = { role: m.role, text: m.text, command_executed: m.commandExecuted ?? null };
    if (m.commandResult) stored.command_result = copyResult(m.commandResult);
    return stored;
  });
}

/** Stored messages in the page's form; every stored-to-page path goes through here. */
export function fromStoredMessages(messages: StoredChatMessage[] | null | undefined): UiChatMessage[] {
  return (messages ?? []).map((m) => {
    const ui: UiChatMessage = { role: m.role === 'user' ? 'user' : 'assistant', text: typeof m.text === 'string' ? m.text : '' };
    if (typeof m.command_executed === 'string') ui.commandExecuted = m.command_executed;
    if (m.command_result && typeof m.command_result === 'object') ui.commandResult = copyResult(m.command_result);
    return ui;
  });
}

/**
 * The list after a save: the saved summary replaces the entry with its id (or
 * joins the list) at the front, then newest first; among equal times the
 * saved session stays first.
 */
export function mergeSummary(list: ChatSessionSummary[], saved: ChatSessionSummary): ChatSessionSummary[] {
  const rest = list.filter((s) => s.id !== saved.id);
  return [saved, ...rest].sort((a, b) => b.updated_at - a.updated_at);
}

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

/** A row's time: the time of day for today's sessions, else month and day, in the user's locale. */
export function timeLabel(updatedAtSecs: number, now: Date = new Date(), locale?: string): string {
  const d = new Date(updatedAtSecs * 1000);
  if (sameDay(d, now)) return d.toLocaleTimeString(locale, { hour: 'numeric', minute: '2-digit' });
  return d.toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}

export const chatStore = {
  get: () => invoke<ChatStoreView>('get_chat_store'),
  load: (id: string) => invoke<ChatSession>('load_chat_session', { id }),
  create: () => invoke<ChatSession>('create_chat_session'),
  save: (id: string, messages: UiChatMessage[]) =>
    invoke<ChatSessionSummary>('save_chat_session', { id, messages: toStoredMessages(messages) }),
  remove: (id: string) => invoke<ChatSession>('delete_chat_session', { id }),
  setActive: (id: string) => invoke<null>('set_active_chat_session', { id }),
};
