// The chats rail. For now the collapsed rail: brand, new chat and the
// knowledge button; the session list, resizing and side swap grow here.
import { useEffect, useState } from 'react';
import { BookOpen, MessageSquarePlus } from 'lucide-react';
import { BrandLogo, MAKER_NAME, MakerLinkButton } from '../root/brand';
import { readSidebarSide, type RailSide } from '../preferences/preferences';
import type { ChatSessionSummary } from './useChatSessions';

export interface SidebarRailProps {
  sessions: ChatSessionSummary[];
  activeId: string | null;
  knowledgeOpen: boolean;
  forceCollapsed?: boolean;
  onNewChat: () => void;
  onSelectChat: (id: string) => void;
  onDeleteChat: (id: string) => void;
  onOpenKnowledge: () => void;
  onSideChange: (side: RailSide) => void;
}

const COLLAPSED_WIDTH = 52;

export function SidebarRail({ knowledgeOpen, onNewChat, onOpenKnowledge, onSideChange }: SidebarRailProps) {
  const [side] = useState<RailSide>(readSidebarSide);
  useEffect(() => onSideChange(side), [side, onSideChange]);
  return (
    <aside
      className={`side-rail rail-${side} collapsed`}
      data-side={side}
      style={{ width: COLLAPSED_WIDTH, minWidth: COLLAPSED_WIDTH, maxWidth: COLLAPSED_WIDTH }}
    >
      <div className="side-rail-brand" title={MAKER_NAME}>
        <BrandLogo size="sm" />
        <MakerLinkButton />
      </div>
      <div className="side-rail-compact">
        <button type="button" className="side-rail-icon-btn" title="New chat" aria-label="New chat" onClick={onNewChat}>
          <MessageSquarePlus size={18} />
        </button>
        <button
          type="button"
          className={`side-rail-icon-btn${knowledgeOpen ? ' active' : ''}`}
          title="Knowledge & skills"
          aria-label="Knowledge and skills"
          onClick={onOpenKnowledge}
        >
          <BookOpen size={18} />
        </button>
      </div>
    </aside>
  );
}
