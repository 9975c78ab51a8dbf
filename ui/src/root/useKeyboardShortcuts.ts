// One key-down handler on the window for Escape and the Ctrl/Cmd shortcuts.
import { useEffect, useRef } from 'react';
import { shortcutAction } from './keyboard';

export interface KeyboardShortcutOptions {
  onEscape: () => void;
  onFocusComposer: () => void;
  onOpenSettings: () => void;
  onNewChat: () => void;
  allowShortcuts: boolean;
}

export function useKeyboardShortcuts(options: KeyboardShortcutOptions): void {
  // The handler is added once; each key press reads the latest options.
  const latest = useRef(options);
  latest.current = options;

  useEffect(() => {
    const onKeyDown = (e: KeyboardEvent) => {
      const o = latest.current;
      if (e.key === 'Escape') {
        o.onEscape();
        return;
      }
      if (!o.allowShortcuts) return;
      const action = shortcutAction(e);
      if (!action) return;
      e.preventDefault();
      if (action === 'focus-composer') o.onFocusComposer();
      else if (action === 'open-settings') o.onOpenSettings();
      else o.onNewChat();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);
}
