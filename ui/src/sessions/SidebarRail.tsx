// The chats rail: collapsed to a strip of icon buttons, or expanded with the
// chat list, resizable at its inner edge and movable to the other side of the
// window by dragging its top bar.
import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from 'react';
import { BookOpen, GripVertical, MessageSquarePlus, PanelLeftClose, PanelLeftOpen, PanelRightClose } from 'lucide-react';
import { BrandLogo, MAKER_NAME, MakerLinkButton } from '../root/brand';
import {
  clampSidebarWidth,
  readSidebarCollapsed,
  readSidebarSide,
  readSidebarWidth,
  writeSidebarCollapsed,
  writeSidebarSide,
  writeSidebarWidth,
  type RailSide,
} from '../preferences/preferences';
import { ChatHistoryList } from './ChatHistoryList';
import './rail.css';
import type { ChatSessionSummary } from './chatStore';

export const RAIL_COLLAPSED_WIDTH = 52;
export const RAIL_SWAP_THRESHOLD = 100;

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

/** Sets the page's cursor and text selection for the length of a drag; the returned action restores them. */
function dragStyle(cursor: string | null): () => void {
  const body = document.body.style;
  const before = { cursor: body.cursor, userSelect: body.userSelect };
  if (cursor !== null) body.cursor = cursor;
  body.userSelect = 'none';
  return () => {
    body.cursor = before.cursor;
    body.userSelect = before.userSelect;
  };
}

export function SidebarRail(p: SidebarRailProps) {
  const [collapsedStored, setCollapsedStored] = useState(readSidebarCollapsed);
  const [side, setSide] = useState<RailSide>(readSidebarSide);
  const [width, setWidth] = useState(readSidebarWidth);
  const endDrag = useRef<(() => void) | null>(null);

  const { onSideChange } = p;
  useEffect(() => onSideChange(side), [side, onSideChange]);
  useEffect(() => () => endDrag.current?.(), []);

  const collapsed = collapsedStored || p.forceCollapsed === true;
  const shownWidth = collapsed ? RAIL_COLLAPSED_WIDTH : width;

  const toggleCollapsed = () => {
    const next = !collapsedStored;
    setCollapsedStored(next);
    writeSidebarCollapsed(next);
  };

  /** Follows the pointer over the whole window until it is released. */
  const track = (cursor: string | null, onMove: ((e: PointerEvent) => void) | null, onEnd: (e: PointerEvent) => void) => {
    endDrag.current?.();
    const restore = dragStyle(cursor);
    const move = (e: PointerEvent) => onMove?.(e);
    const end = (e: PointerEvent) => {
      stop();
      onEnd(e);
    };
    const stop = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', end);
      window.removeEventListener('pointercancel', end);
      restore();
      endDrag.current = null;
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', end);
    window.addEventListener('pointercancel', end);
    endDrag.current = stop;
  };

  const startResize = (e: ReactPointerEvent) => {
    e.preventDefault();
    track(
      'col-resize',
      (ev) => {
        const distance = side === 'left' ? ev.clientX : window.innerWidth - ev.clientX;
        const w = clampSidebarWidth(distance);
        setWidth(w);
        writeSidebarWidth(w);
      },
      () => {},
    );
  };

  const startMove = (e: ReactPointerEvent) => {
    if ((e.target as Element).closest('button')) return;
    e.preventDefault();
    const startX = e.clientX;
    track(null, null, (ev) => {
      const dx = ev.clientX - startX;
      let next: RailSide | null = null;
      if (side === 'left' && dx >= RAIL_SWAP_THRESHOLD) next = 'right';
      if (side === 'right' && dx <= -RAIL_SWAP_THRESHOLD) next = 'left';
      if (next !== null) {
        setSide(next);
        writeSidebarSide(next);
      }
    });
  };

  const knowledgeClass = p.knowledgeOpen ? ' active' : '';
  return (
    <aside
      className={`side-rail rail-${side}${collapsed ? ' collapsed' : ''}`}
      data-side={side}
      style={{ width: shownWidth, minWidth: shownWidth, maxWidth: shownWidth }}
    >
      <div className="side-rail-brand" title={MAKER_NAME}>
        <BrandLogo size="sm" />
        <MakerLinkButton />
      </div>
      {collapsed ? (
        <div className="side-rail-compact">
          <button type="button" className="side-rail-icon-btn" title="New chat" aria-label="New chat" onClick={p.onNewChat}>
            <MessageSquarePlus size={18} />
          </button>
          <button
            type="button"
            className={`side-rail-icon-btn${knowledgeClass}`}
            title="Knowledge & skills"
            aria-label="Knowledge and skills"
            onClick={p.onOpenKnowledge}
          >
            <BookOpen size={18} />
          </button>
          <button
            type="button"
            className="side-rail-icon-btn side-rail-expand"
            title="Expand chats pane"
            aria-label="Expand chats pane"
            onClick={toggleCollapsed}
          >
            <PanelLeftOpen size={18} />
          </button>
        </div>
      ) : (
        <>
          <div className="side-rail-chrome" title="Drag toward the other side to move this pane" onPointerDown={startMove}>
            <GripVertical size={14} className="side-rail-grip" />
            <span className="side-rail-title">Chats</span>
            <div className="side-rail-chrome-actions">
              <button type="button" className="icon-btn" title="New chat" aria-label="New chat" onClick={p.onNewChat}>
                <MessageSquarePlus size={16} />
              </button>
              <button
                type="button"
                className="icon-btn"
                title="Collapse pane"
                aria-label="Collapse chats pane"
                onClick={toggleCollapsed}
              >
                {side === 'left' ? <PanelLeftClose size={16} /> : <PanelRightClose size={16} />}
              </button>
            </div>
          </div>
          <ChatHistoryList sessions={p.sessions} activeId={p.activeId} onSelect={p.onSelectChat} onDelete={p.onDeleteChat} hideHeader />
          <button type="button" className={`side-rail-knowledge-btn${knowledgeClass}`} onClick={p.onOpenKnowledge}>
            <BookOpen size={16} />
            Knowledge & skills
          </button>
          <div
            className="side-rail-resizer"
            role="separator"
            aria-orientation="vertical"
            aria-label="Resize chats pane"
            title="Drag to resize"
            onPointerDown={startResize}
          />
        </>
      )}
    </aside>
  );
}
