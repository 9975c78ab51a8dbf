// The texts of the terminal view and the command result block.

export const ANNOUNCE_LIMIT = 120;
export const ANNOUNCE_PERIOD_MS = 2000;
export const LIVE_BANNER = '— live shell output —';

const lines = (text: string) => text.split(/\r?\n/);

/** The last non-empty line of the text, trimmed and cut to 120 characters with an ellipsis. */
export function lastLine(text: string): string {
  const nonEmpty = lines(text).filter((l) => l !== '');
  const last = (nonEmpty[nonEmpty.length - 1] ?? '').trim();
  return last.length > ANNOUNCE_LIMIT ? `${last.slice(0, ANNOUNCE_LIMIT - 1)}…` : last;
}

/** The text as written to the terminal: CR LF line breaks, always ending with one. */
export function replayData(text: string): string {
  const body = text.replace(/\n/g, '\r\n');
  return text.endsWith('\n') ? body : `${body}\r\n`;
}

/** "Command output loaded, N line(s)." for a replayed text. */
export function replayAnnouncement(text: string): string {
  const n = lines(text).filter((l) => l !== '').length;
  return `Command output loaded, ${n} line${n === 1 ? '' : 's'}.`;
}

/** The output a block shows: stderr when it holds anything but white space, else stdout; trimmed. */
export function blockOutput(stdout: string | undefined, stderr: string | undefined): string {
  const err = stderr ?? '';
  const text = (err.trim() !== '' ? err : stdout ?? '').trim();
  return text === '' ? '(no output)' : text;
}

export type BlockClass = 'success' | 'failed' | 'warning';
export type StateIcon = 'circle-check' | 'circle-x' | 'clock' | 'triangle-alert';

export interface StateLook {
  label: string;
  blockClass: BlockClass;
  icon: StateIcon;
}

const STATE_LOOKS: Record<string, { label: string; blockClass: BlockClass; icon?: StateIcon }> = {
  completed: { label: 'Completed', blockClass: 'success' },
  failed: { label: 'Failed', blockClass: 'failed' },
  timeout: { label: 'Timed out', blockClass: 'warning', icon: 'clock' },
  stalled: { label: 'Stalled', blockClass: 'warning', icon: 'triangle-alert' },
  incomplete: { label: 'Incomplete', blockClass: 'failed' },
};

/** Label, block class and icon of a run's state. */
export function stateLook(state: string | undefined | null, success: boolean): StateLook {
  const okIcon: StateIcon = success ? 'circle-check' : 'circle-x';
  if (state === undefined || state === null) return { label: '', blockClass: success ? 'success' : 'failed', icon: okIcon };
  const look = Object.prototype.hasOwnProperty.call(STATE_LOOKS, state) ? STATE_LOOKS[state] : undefined;
  if (!look) return { label: '', blockClass: 'failed', icon: okIcon };
  return { label: look.label, blockClass: look.blockClass, icon: look.icon ?? okIcon };
}

/** "exit N" for an exit code of at least 0, else null. */
export function exitLabel(statusCode: number | null | undefined): string | null {
  return typeof statusCode === 'number' && Number.isFinite(statusCode) && statusCode >= 0 ? `exit ${statusCode}` : null;
}

/** The duration in seconds with one decimal ("1.2s") when it is above 0, else null. */
export function durationLabel(durationMs: number | null | undefined): string | null {
  return typeof durationMs === 'number' && durationMs > 0 ? `${(durationMs / 1000).toFixed(1)}s` : null;
}
