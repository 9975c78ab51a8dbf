import { invokePlugin } from './core';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  filters?: DialogFilter[];
  defaultPath?: string;
}

/**
 * Shows the native open-file (or open-folder) dialog. Resolves with null when
 * the user cancels, with one path, or with a list of paths when `multiple`.
 */
export function open(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invokePlugin('dialog', 'open', { options });
}
