// How the polled desktop context turns into the values the page shows and
// hands to the model.

export const LOADING = 'Loading...';
export const CLIPBOARD_EMPTY = 'Empty';
export const CLIPBOARD_UNREADABLE = 'Unreadable';
export const CLIPBOARD_PREVIEW_LENGTH = 30;

/**
 * The clipboard preview: trimmed, and cut to 30 characters followed by "..."
 * when longer. The cut never splits a surrogate pair, so the preview stays
 * valid text when it goes into the model's context.
 */
export function clipboardSnippetOf(text: unknown): string {
  const t = typeof text === 'string' ? text.trim() : '';
  if (t === '') return CLIPBOARD_EMPTY;
  if (t.length <= CLIPBOARD_PREVIEW_LENGTH) return t;
  let end = CLIPBOARD_PREVIEW_LENGTH;
  const last = t.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return `${t.slice(0, end)}...`;
}

export interface ActiveWindowInfo {
  app_name?: unknown;
  window_title?: unknown;
}

/** The active application and title, or null when the answer is not an object. */
export function windowContextOf(info: unknown): { activeApp: string; activeTitle: string } | null {
  if (!info || typeof info !== 'object' || Array.isArray(info)) return null;
  const w = info as ActiveWindowInfo;
  const app = typeof w.app_name === 'string' ? w.app_name : '';
  const title = typeof w.window_title === 'string' ? w.window_title : '';
  return { activeApp: app || 'Desktop', activeTitle: title || 'Screen' };
}
