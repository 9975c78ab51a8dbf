// The list of stored chats: one row per session, selected by a click and
// deleted at once by its trash button.
import { Trash2 } from 'lucide-react';
import { timeLabel, type ChatSessionSummary } from './chatStore';

export interface ChatHistoryListProps {
  sessions: ChatSessionSummary[];
  activeId: string | null;
  onSelect: (id: string) => void;
  onDelete: (id: string) => void;
  hideHeader?: boolean;
}

export function ChatHistoryList({ sessions, activeId, onSelect, onDelete, hideHeader = false }: ChatHistoryListProps) {
  return (
    <div className="chat-history-panel">
      {!hideHeader && (
        <div className="side-rail-head">
          <span className="side-rail-title">Chats</span>
        </div>
      )}
      <ul className="chat-history-list">
        {sessions.length === 0 && <li className="chat-history-empty">No chats yet</li>}
        {sessions.map((s) => (
          <li key={s.id}>
            <button
              type="button"
              className={`chat-history-item${s.id === activeId ? ' active' : ''}`}
              data-session-id={s.id}
              onClick={() => onSelect(s.id)}
            >
              <span className="chat-history-item-title">{s.title}</span>
              {s.preview !== '' && <span className="chat-history-item-preview">{s.preview}</span>}
              <span className="chat-history-item-time">{timeLabel(s.updated_at)}</span>
            </button>
            <button
              type="button"
              className="icon-btn chat-history-delete"
              title="Delete chat"
              aria-label={`Delete ${s.title}`}
              onClick={(e) => {
                e.stopPropagation();
                onDelete(s.id);
              }}
            >
              <Trash2 size={14} />
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
