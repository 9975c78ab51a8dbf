// The settings pane, shown over the content while open. Its sections grow here.
import { Settings, X } from 'lucide-react';

export interface SettingsPaneProps {
  open: boolean;
  onClose: () => void;
  onOpenAbout: () => void;
  onOpenKnowledge: () => void;
  onRerunOnboarding: () => void;
}

export function SettingsPane({ open, onClose, onOpenAbout, onOpenKnowledge, onRerunOnboarding }: SettingsPaneProps) {
  if (!open) return null;
  return (
    <section className="settings-pane" aria-label="Settings">
      <div className="overlay-pane-header">
        <div className="header-left">
          <Settings size={18} />
          <span className="app-title">Settings</span>
        </div>
        <button type="button" className="icon-btn" aria-label="Close settings" onClick={onClose}>
          <X size={18} />
        </button>
      </div>
      <div className="settings-scroll">
        <div className="settings-section">
          <button type="button" className="btn secondary" onClick={onOpenKnowledge}>
            Knowledge & skills
          </button>
          <button type="button" className="btn secondary" onClick={onRerunOnboarding}>
            Re-run setup
          </button>
          <button type="button" className="btn secondary" onClick={onOpenAbout}>
            About
          </button>
        </div>
      </div>
    </section>
  );
}
