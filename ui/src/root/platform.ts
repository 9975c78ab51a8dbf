// What the native side tells the page about the platform it runs on.
export interface PlatformInfo {
  os: string;
  trayRegionLabel: string;
  panelModeMenuLabel: string;
  hideToTrayLabel: string;
  trayTooltip: string;
  usesOverlayTitlebar: boolean;
  hideInAppTitlebarWhenWindowed: boolean;
  supportsActiveWindowContext: boolean;
  supportsClipboardContext: boolean;
  supportsAccessibilitySettings: boolean;
  linuxSessionType: string | null;
  trayLeftClickOpensMenu: boolean;
}

export type WindowMode = 'panel' | 'floating' | 'windowed' | 'fullscreen';
export const WINDOW_MODES: readonly WindowMode[] = ['panel', 'floating', 'windowed', 'fullscreen'];

export function isWindowMode(v: unknown): v is WindowMode {
  return typeof v === 'string' && (WINDOW_MODES as readonly string[]).includes(v);
}
