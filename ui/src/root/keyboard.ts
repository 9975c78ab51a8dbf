// What a key press does at the page level: Escape closes one thing, the
// Ctrl/Cmd shortcuts focus the composer, open settings or start a new chat.

export interface OpenThings {
  sudoGateOpen: boolean;
  pathGateOpen: boolean;
  aboutOpen: boolean;
  onboardingShown: boolean;
  settingsOpen: boolean;
  knowledgeOpen: boolean;
}

export type EscapeAction = 'deny-sudo-gate' | 'deny-path-gate' | 'close-about' | 'hide-onboarding' | 'close-settings' | 'close-knowledge';

/** The one thing Escape closes: the first open one in this order, or null. */
export function escapeAction(open: OpenThings): EscapeAction | null {
  if (open.sudoGateOpen) return 'deny-sudo-gate';
  if (open.pathGateOpen) return 'deny-path-gate';
  if (open.aboutOpen) return 'close-about';
  if (open.onboardingShown) return 'hide-onboarding';
  if (open.settingsOpen) return 'close-settings';
  if (open.knowledgeOpen) return 'close-knowledge';
  return null;
}

/** Shortcuts are blocked while a modal dialog is on screen; panes do not block. */
export function shortcutsAllowed(open: OpenThings): boolean {
  return !open.sudoGateOpen && !open.pathGateOpen && !open.onboardingShown && !open.aboutOpen;
}

export type ShortcutAction = 'focus-composer' | 'open-settings' | 'new-chat';

export interface KeyLike {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
}

/** The Ctrl/Cmd shortcut a key press stands for (Shift and Alt are not looked at). */
export function shortcutAction(e: KeyLike): ShortcutAction | null {
  if (!e.ctrlKey && !e.metaKey) return null;
  switch (e.key.toLowerCase()) {
    case 'k':
    case 'l':
      return 'focus-composer';
    case ',':
      return 'open-settings';
    case 'n':
      return 'new-chat';
    default:
      return null;
  }
}
