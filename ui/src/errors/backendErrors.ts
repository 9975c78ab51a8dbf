// Failures of native commands as the page shows and logs them. A structured
// failure arrives as the JSON text of the program's command error; every
// other failure is a plain message.
import { invoke } from '../shell';
import { readErrorLog } from '../preferences/preferences';

export interface BackendErrorPayload {
  code: string;
  message: string;
  detail?: string;
  hint?: string;
  retryable?: boolean;
}

/** Where a logged failure happened. */
export type ErrorSource = 'direct_command' | 'command' | 'shell' | 'chat';

/** The message of an error object (anything with a text message). */
function messageOf(error: unknown): string | null {
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return null;
}

function errorTextOf(error: unknown): string | null {
  return typeof error === 'string' ? error : messageOf(error);
}

/** The structured command error inside a failure, or null for anything else. */
export function parseBackendError(error: unknown): BackendErrorPayload | null {
  const text = errorTextOf(error);
  if (!text) return null;
  const t = text.trim();
  if (!t.startsWith('{')) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(t);
  } catch {
    return null;
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) return null;
  const p = parsed as Record<string, unknown>;
  if (typeof p.code !== 'string' || typeof p.message !== 'string') return null;
  return p as unknown as BackendErrorPayload;
}

/** The text the chat shows for a failure. */
export function errorDisplayText(error: unknown): string {
  const payload = parseBackendError(error);
  if (payload) return payload.message;
  return `Execution failed: ${messageOf(error) ?? String(error)}`;
}

/**
 * Writes a structured failure to the native error log when the user switched
 * the log on. Plain messages are never logged; this never fails.
 */
export async function logAgentError(error: unknown, source: ErrorSource | string): Promise<void> {
  try {
    if (!readErrorLog()) return;
    const payload = parseBackendError(error);
    if (!payload) return;
    await invoke('append_error_log', {
      code: payload.code,
      message: payload.message,
      detail: typeof payload.detail === 'string' ? payload.detail : null,
      source,
    });
  } catch {
    // The log is best effort.
  }
}
