// The in-page title bar. For now: the title and the theme, knowledge and
// settings toggles; the window buttons and the mode bar grow here.
import { BookOpen, Monitor, Moon, Settings, Sun } from 'lucide-react';
import type { ThemeMode } from '../preferences/preferences';
import type { WindowMode } from '../root/platform';
import { PRODUCT_NAME } from '../root/brand';

export interface TitleBarProps {
  platform: string;
  windowMode: WindowMode;
  panelChipTitle: string;
  themeMode: ThemeMode;
  onCycleTheme: () => void;
  knowledgeOpen: boolean;
  onToggleKnowledge: () => void;
  settingsOpen: boolean;
  onToggleSettings: () => void;
}

export function TitleBar(props: TitleBarProps) {
  const ThemeIcon = props.themeMode === 'dark' ? Moon : props.themeMode === 'light' ? Sun : Monitor;
  return (
    <header className="app-titlebar" data-platform={props.platform} data-panel-chip-title={props.panelChipTitle}>
      <div className="titlebar-drag-zone">
        <h1 className="titlebar-title">{PRODUCT_NAME}</h1>
      </div>
      <div className="titlebar-trailing header-actions">
        <button type="button" className="icon-btn" title="Theme" aria-label="Theme" onClick={props.onCycleTheme}>
          <ThemeIcon size={16} />
        </button>
        <button
          type="button"
          className={`icon-btn${props.knowledgeOpen ? ' active' : ''}`}
          title="Knowledge & skills"
          aria-label="Knowledge and skills"
          onClick={props.onToggleKnowledge}
        >
          <BookOpen size={16} />
        </button>
        <button
          type="button"
          className={`icon-btn${props.settingsOpen ? ' active' : ''}`}
          title="Settings"
          aria-label="Settings"
          onClick={props.onToggleSettings}
        >
          <Settings size={16} />
        </button>
      </div>
    </header>
  );
}
