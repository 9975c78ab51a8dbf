// The page's wrappers of the native window-mode command and event.
import { invoke, listen } from '../shell';
import { isWindowMode, type WindowMode } from '../root/platform';

export function setWindowMode(mode: WindowMode): Promise<unknown> {
  return invoke('set_window_mode', { mode, anchorTray: false });
}

/** The native mode; any answer other than the three other modes is "panel". */
export async function getWindowMode(): Promise<WindowMode> {
  const mode = await invoke<unknown>('get_window_mode');
  return isWindowMode(mode) ? mode : 'panel';
}

/** Calls `onMode` with every valid mode the native side announces; resolves to the unsubscribe action. */
export function onWindowModeChanged(onMode: (mode: WindowMode) => void): Promise<() => void> {
  return listen<unknown>('window-mode-changed', (e) => {
    if (isWindowMode(e.payload)) onMode(e.payload);
  });
}

/** The mode a chip asks for: the Full chip leaves fullscreen for the floating window. */
export function chipTarget(chip: WindowMode, current: WindowMode): WindowMode {
  return chip === 'fullscreen' && current === 'fullscreen' ? 'floating' : chip;
}

/** Applies the mode a chip asks for; the mode changes in the page only when the native side took it. */
export async function chooseMode(chip: WindowMode, current: WindowMode, onModeChange: (mode: WindowMode) => void): Promise<void> {
  const target = chipTarget(chip, current);
  try {
    await setWindowMode(target);
  } catch (e) {
    console.error('Window mode change failed:', e);
    return;
  }
  onModeChange(target);
}
