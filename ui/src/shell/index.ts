// The shell's page-side client: commands, events, window, dialog, opener and
// local-file addresses. Page code imports from here only.
export { invoke, convertFileSrc, ASSET_SCHEME } from './core';
export type { InvokeArgs } from './core';
export { listen, emit } from './event';
export type { ShellEvent, EventCallback, UnlistenFn } from './event';
export { getCurrentWindow } from './window';
export type { ShellWindow } from './window';
export * as dialog from './dialog';
export * as opener from './opener';
