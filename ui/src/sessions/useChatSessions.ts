// The page's view of the stored conversations: the active session, its
// messages and the session list. Saving, selecting and deleting grow here
// with the chats rail.
import { useCallback, useState } from 'react';
import { invoke } from '../shell';

export interface UiChatMessage {
  role: 'user' | 'assistant';
  text: string;
}

export interface ChatSessionSummary {
  id: string;
  title: string;
  updated_at: number;
  preview: string;
}

interface StoredChatMessage {
  role: string;
  text: string;
}
interface ChatSession {
  id: string;
  messages: StoredChatMessage[];
}
interface ChatStoreView {
  active_id: string | null;
  sessions: ChatSessionSummary[];
}

export const PAGE_GREETING =
  "Hey — I'm Tarnel 🍄 I watch your active window and clipboard, run safe shell commands, and help you automate. What's on your mind?";

export function fromStoredMessages(messages: StoredChatMessage[] | undefined): UiChatMessage[] {
  return (messages ?? []).map((m) => ({ role: m.role === 'user' ? 'user' : 'assistant', text: String(m.text ?? '') }));
}

export interface StagedAttachmentRef {
  path: string;
}

export function useChatSessions() {
  const [messages, setMessages] = useState<UiChatMessage[]>([{ role: 'assistant', text: PAGE_GREETING }]);
  const [activeSessionId, setActiveSessionId] = useState<string | null>(null);
  const [chatSessions, setChatSessions] = useState<ChatSessionSummary[]>([]);

  const refreshChatSessionList = useCallback(async () => {
    const view = await invoke<ChatStoreView>('get_chat_store');
    setChatSessions(view.sessions ?? []);
    return view;
  }, []);

  const initChatStore = useCallback(async () => {
    const view = await invoke<ChatStoreView>('get_chat_store');
    setChatSessions(view.sessions ?? []);
    if (view.active_id) {
      const session = await invoke<ChatSession>('load_chat_session', { id: view.active_id });
      setActiveSessionId(session.id);
      setMessages(fromStoredMessages(session.messages));
    }
  }, []);

  const handleNewChat = useCallback(
    async (attachments: StagedAttachmentRef[], clearAttachments: () => void) => {
      if (attachments.length > 0) {
        invoke('remove_staged_attachments', { paths: attachments.map((a) => a.path) }).catch((e) =>
          console.error('remove_staged_attachments failed', e),
        );
      }
      clearAttachments();
      const session = await invoke<ChatSession>('create_chat_session');
      setActiveSessionId(session.id);
      setMessages(fromStoredMessages(session.messages));
      await refreshChatSessionList();
      return session;
    },
    [refreshChatSessionList],
  );

  const handleSelectChat = useCallback(
    async (id: string) => {
      if (id === activeSessionId) return;
      await invoke('set_active_chat_session', { id });
      const session = await invoke<ChatSession>('load_chat_session', { id });
      setActiveSessionId(session.id);
      setMessages(fromStoredMessages(session.messages));
    },
    [activeSessionId],
  );

  const handleDeleteChat = useCallback(
    async (id: string) => {
      const next = await invoke<ChatSession>('delete_chat_session', { id });
      await refreshChatSessionList();
      if (id === activeSessionId) {
        setActiveSessionId(next.id);
        setMessages(fromStoredMessages(next.messages));
      }
    },
    [activeSessionId, refreshChatSessionList],
  );

  const hasUserMessages = messages.some((m) => m.role === 'user');

  return {
    messages,
    setMessages,
    activeSessionId,
    chatSessions,
    initChatStore,
    refreshChatSessionList,
    handleNewChat,
    handleSelectChat,
    handleDeleteChat,
    hasUserMessages,
  };
}
