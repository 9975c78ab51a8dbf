import { send } from './transport';

export type InvokeArgs = Record<string, unknown>;

/**
 * Calls one of the program's own commands by name. Resolves with the
 * command's result; rejects with the error string (a plain message or the
 * JSON text of a structured error).
 */
export function invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
  return send(cmd, args) as Promise<T>;
}

/** Calls one of the shell's built-in operations ("plugin:module|operation"). */
export function invokePlugin<T = unknown>(module: string, operation: string, args: InvokeArgs = {}): Promise<T> {
  return send(`plugin:${module}|${operation}`, args) as Promise<T>;
}

/** The scheme that serves local files to the page (see convertFileSrc). */
export const ASSET_SCHEME = 'asset';

/** The address under which the page can load a local file by its absolute path. */
export function convertFileSrc(filePath: string): string {
  return `${ASSET_SCHEME}://localhost/${encodeURIComponent(filePath)}`;
}
