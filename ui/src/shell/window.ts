import { invokePlugin } from './core';

/** The window operations the page may use on its own window "main". */
export interface ShellWindow {
  readonly label: string;
  minimize(): Promise<void>;
  toggleMaximize(): Promise<void>;
  hide(): Promise<void>;
  startDragging(): Promise<void>;
  internalToggleMaximize(): Promise<void>;
}

function windowOp(label: string, op: string): Promise<void> {
  return invokePlugin('window', op, { label });
}

export function getCurrentWindow(): ShellWindow {
  const label = 'main';
  return {
    label,
    minimize: () => windowOp(label, 'minimize'),
    toggleMaximize: () => windowOp(label, 'toggle_maximize'),
    hide: () => windowOp(label, 'hide'),
    startDragging: () => windowOp(label, 'start_dragging'),
    internalToggleMaximize: () => windowOp(label, 'internal_toggle_maximize'),
  };
}
