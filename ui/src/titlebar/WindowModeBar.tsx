// The four window-mode chips.
import { AppWindow, Maximize2, PanelTop, PictureInPicture2 } from 'lucide-react';
import type { WindowMode } from '../root/platform';
import { chooseMode } from './windowMode';

export interface WindowModeBarProps {
  mode: WindowMode;
  onModeChange: (mode: WindowMode) => void;
  panelTitle: string;
}

export function modeChips(panelTitle: string) {
  return [
    { id: 'panel', label: 'Panel', Icon: PanelTop, description: panelTitle },
    { id: 'floating', label: 'Pop out', Icon: PictureInPicture2, description: 'Movable floating window' },
    { id: 'windowed', label: 'Window', Icon: AppWindow, description: 'Standard resizable window with app menus' },
    { id: 'fullscreen', label: 'Full', Icon: Maximize2, description: 'Fullscreen' },
  ] as const;
}

export function WindowModeBar({ mode, onModeChange, panelTitle }: WindowModeBarProps) {
  return (
    <div className="window-mode-bar window-mode-bar-compact" role="toolbar" aria-label="Window layout">
      {modeChips(panelTitle).map(({ id, label, Icon, description }) => (
        <button
          key={id}
          type="button"
          className={`mode-chip${mode === id ? ' active' : ''}`}
          data-mode={id}
          aria-label={label}
          title={`${label} — ${description}`}
          onClick={() => void chooseMode(id, mode, onModeChange)}
        >
          <Icon size={14} />
        </button>
      ))}
    </div>
  );
}
