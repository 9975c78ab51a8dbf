// The page's own title bar: window buttons, the drag zone with the title, the
// mode chips and the theme, knowledge and settings buttons.
import type { MouseEvent } from 'react';
import { BookOpen, Minus, Monitor, Moon, Settings, Square, Sun, X } from 'lucide-react';
import { getCurrentWindow } from '../shell';
import type { ThemeMode } from '../preferences/preferences';
import type { WindowMode } from '../root/platform';
import { PRODUCT_NAME } from '../root/brand';
import { WindowModeBar } from './WindowModeBar';
import './titlebar.css';

export interface TitleBarProps {
  platform: string;
  windowMode: WindowMode;
  panelChipTitle: string;
  onModeChange: (mode: WindowMode) => void;
  themeMode: ThemeMode;
  onCycleTheme: () => void;
  knowledgeOpen: boolean;
  onToggleKnowledge: () => void;
  settingsOpen: boolean;
  onToggleSettings: () => void;
}

/** The attribute by which the shell knows a window-drag region. */
export const DRAG_REGION_ATTRIBUTE = 'data-tarnel-drag-region';

function WindowButtons() {
  const win = getCurrentWindow();
  const buttons = [
    { label: 'Minimize', Icon: Minus, op: () => win.minimize(), extra: '' },
    { label: 'Maximize', Icon: Square, op: () => win.toggleMaximize(), extra: '' },
    { label: 'Hide to system tray', Icon: X, op: () => win.hide(), extra: ' titlebar-window-btn-close' },
  ];
  return (
    <div className="titlebar-leading titlebar-leading-controls" role="group" aria-label="Window">
      {buttons.map(({ label, Icon, op, extra }) => (
        <button
          key={label}
          type="button"
          className={`titlebar-window-btn${extra}`}
          title={label}
          aria-label={label}
          onClick={() => void op().catch(() => {})}
        >
          <Icon size={14} />
        </button>
      ))}
    </div>
  );
}

/** A left press on the zone itself moves the window; a double-click toggles maximize. */
function onDragZoneMouseDown(e: MouseEvent<HTMLDivElement>) {
  if (e.button !== 0 || e.target !== e.currentTarget) return;
  const win = getCurrentWindow();
  const op = e.detail === 2 ? win.internalToggleMaximize() : e.detail === 1 ? win.startDragging() : null;
  op?.catch(() => {});
}

export function TitleBar(p: TitleBarProps) {
  const ThemeIcon = p.themeMode === 'dark' ? Moon : p.themeMode === 'light' ? Sun : Monitor;
  const leading =
    p.platform === 'windows' || p.platform === 'linux' ? (
      <WindowButtons />
    ) : p.platform === 'macos' ? (
      <div className="titlebar-leading titlebar-leading-macos" aria-hidden="true" />
    ) : null;
  return (
    <header className="app-titlebar" aria-label="Window toolbar">
      {leading}
      <div className="titlebar-drag-zone" {...{ [DRAG_REGION_ATTRIBUTE]: 'true' }} onMouseDown={onDragZoneMouseDown}>
        <h1 className="titlebar-title">{PRODUCT_NAME}</h1>
      </div>
      <div className="titlebar-trailing">
        <WindowModeBar mode={p.windowMode} onModeChange={p.onModeChange} panelTitle={p.panelChipTitle} />
        <div className="header-actions">
          <button type="button" className="icon-btn" title={`Theme: ${p.themeMode}`} aria-label="Toggle theme" onClick={p.onCycleTheme}>
            <ThemeIcon size={16} />
          </button>
          <button
            type="button"
            className={`icon-btn${p.knowledgeOpen ? ' active' : ''}`}
            title="Knowledge & skills"
            aria-label="Knowledge and skills"
            onClick={p.onToggleKnowledge}
          >
            <BookOpen size={16} />
          </button>
          <button
            type="button"
            className={`icon-btn${p.settingsOpen ? ' active' : ''}`}
            title="Settings"
            aria-label="Settings"
            onClick={p.onToggleSettings}
          >
            <Settings size={16} />
          </button>
        </div>
      </div>
    </header>
  );
}
