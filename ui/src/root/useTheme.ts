// The theme mode ("light", "dark" or "system"), its resolved theme, and the
// html element's data-theme kept in step with both.
import { useCallback, useEffect, useState } from 'react';
import {
  DARK_QUERY,
  applyTheme,
  readThemeMode,
  resolveTheme,
  writeThemeMode,
  type ResolvedTheme,
  type ThemeMode,
} from '../preferences/preferences';

/** light → dark → system → light; anything unknown starts over at light. */
export function nextThemeMode(mode: string): ThemeMode {
  if (mode === 'light') return 'dark';
  if (mode === 'dark') return 'system';
  return 'light';
}

export function useTheme() {
  const [themeMode, setThemeMode] = useState<ThemeMode>(readThemeMode);
  const [resolved, setResolved] = useState<ResolvedTheme>(() => resolveTheme(readThemeMode()));

  useEffect(() => {
    const settle = () => {
      const r = resolveTheme(themeMode);
      setResolved(r);
      applyTheme(r);
    };
    settle();
    writeThemeMode(themeMode);
    if (themeMode !== 'system' || typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(DARK_QUERY);
    query.addEventListener('change', settle);
    return () => query.removeEventListener('change', settle);
  }, [themeMode]);

  const cycleTheme = useCallback(() => setThemeMode((m) => nextThemeMode(m)), []);
  const setTheme = useCallback((mode: ThemeMode) => setThemeMode(mode), []);

  return { themeMode, resolved, cycleTheme, setTheme };
}
