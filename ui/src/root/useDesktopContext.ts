// Polls the active window, the clipboard and the accessibility permission
// every 2.5 s once the platform information is known.
import { useCallback, useEffect, useState } from 'react';
import { invoke } from '../shell';
import { CLIPBOARD_EMPTY, CLIPBOARD_UNREADABLE, LOADING, clipboardSnippetOf, windowContextOf } from './desktopContext';
import type { PlatformInfo } from './platform';

export const DESKTOP_POLL_MS = 2500;

function errorText(e: unknown): string {
  return typeof e === 'string' ? e : e instanceof Error ? e.message : String(e);
}

export function useDesktopContext(platform: PlatformInfo | null) {
  const [activeApp, setActiveApp] = useState(LOADING);
  const [activeTitle, setActiveTitle] = useState(LOADING);
  const [clipboardSnippet, setClipboardSnippet] = useState(CLIPBOARD_EMPTY);
  const [accessibilityGranted, setAccessibilityGranted] = useState(true);

  useEffect(() => {
    if (!platform) return;
    let live = true;

    const windowAndClipboard = async () => {
      if (platform.supportsActiveWindowContext) {
        try {
          const ctx = windowContextOf(await invoke('get_active_window'));
          if (ctx && live) {
            setActiveApp(ctx.activeApp);
            setActiveTitle(ctx.activeTitle);
          }
        } catch (e) {
          console.error('Window context scraping error:', e);
          return;
        }
      }
      if (platform.supportsClipboardContext) {
        try {
          const text = await invoke<string>('get_clipboard_text');
          if (live) setClipboardSnippet(clipboardSnippetOf(text));
        } catch (e) {
          console.error('clipboard read failed', e);
          if (live) setClipboardSnippet(CLIPBOARD_UNREADABLE);
        }
      }
    };

    const accessibility = async () => {
      if (!platform.supportsAccessibilitySettings) {
        setAccessibilityGranted(true);
        return;
      }
      try {
        const granted = await invoke<boolean>('check_accessibility_permissions');
        if (live) setAccessibilityGranted(granted === true);
      } catch (e) {
        console.error('check_accessibility_permissions failed', e);
      }
    };

    const poll = () => {
      void windowAndClipboard();
      void accessibility();
    };
    poll();
    const timer = setInterval(poll, DESKTOP_POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [platform]);

  const requestPermissions = useCallback(async () => {
    try {
      await invoke('request_accessibility_permissions');
    } catch (e) {
      console.error('request_accessibility_permissions failed', e);
    }
  }, []);

  const testElevation = useCallback(async () => {
    try {
      const out = await invoke<string>('execute_elevated_command', { command: 'echo Success', approvalToken: null });
      window.alert(`Elevation Successful: ${out}`);
    } catch (e) {
      window.alert(`Elevation Failed: ${errorText(e)}`);
    }
  }, []);

  return { activeApp, activeTitle, clipboardSnippet, accessibilityGranted, requestPermissions, testElevation };
}
