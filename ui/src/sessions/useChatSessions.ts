// The page's view of the stored conversations: the active session, its
// messages, the session list, and the saving of the active session.
//
// Saves are bound to the session they belong to: a pending autosave carries
// its session id and messages, and is written out (not dropped) before a new
// chat, a deletion or when the page is hidden; a turn that ends after the user
// moved to another session saves to its own session and leaves the one shown
// active.
import { useCallback, useEffect, useRef, useState, type SetStateAction } from 'react';
import { invoke } from '../shell';
import {
  chatStore,
  fromStoredMessages,
  mergeSummary,
  type ChatSession,
  type ChatSessionSummary,
  type StagedAttachment,
  type UiChatMessage,
} from './chatStore';

export type { ChatSessionSummary, UiChatMessage } from './chatStore';
export { fromStoredMessages, toStoredMessages } from './chatStore';

export const PAGE_GREETING =
  "Hey — I'm Tarnel 🍄 I watch your active window and clipboard, run safe shell commands, and help you automate. What's on your mind?";
export const AUTOSAVE_DELAY_MS = 600;

export type StagedAttachmentRef = Pick<StagedAttachment, 'path'>;

interface PendingSave {
  timer: ReturnType<typeof setTimeout>;
  sessionId: string;
  messages: UiChatMessage[];
}

export function useChatSessions(prefsLoaded = true, isThinking = false) {
  const [messages, setMessagesState] = useState<UiChatMessage[]>([{ role: 'assistant', text: PAGE_GREETING }]);
  const [activeSessionId, setActiveSessionIdState] = useState<string | null>(null);
  const [chatSessions, setChatSessions] = useState<ChatSessionSummary[]>([]);
  const activeIdRef = useRef<string | null>(null);
  const messagesRef = useRef(messages);
  const pendingRef = useRef<PendingSave | null>(null);

  const setMessages = useCallback((next: SetStateAction<UiChatMessage[]>) => {
    const value = typeof next === 'function' ? next(messagesRef.current) : next;
    messagesRef.current = value;
    setMessagesState(value);
  }, []);

  const show = useCallback((session: ChatSession) => {
    activeIdRef.current = session.id;
    setActiveSessionIdState(session.id);
    const mapped = fromStoredMessages(session.messages);
    messagesRef.current = mapped;
    setMessagesState(mapped);
  }, []);

  const saveTo = useCallback(async (sessionId: string, list: UiChatMessage[]) => {
    const summary = await chatStore.save(sessionId, list);
    setChatSessions((sessions) => mergeSummary(sessions, summary));
    // Saving makes the saved session the store's active one; keep the one shown.
    const shown = activeIdRef.current;
    if (shown !== null && shown !== sessionId) await chatStore.setActive(shown);
    return summary;
  }, []);

  /** Saves the messages as the active session, or as `sessionId` when given (a turn's own session). */
  const persistCurrentChat = useCallback(
    async (list: UiChatMessage[], sessionId: string | null = activeIdRef.current) => {
      if (sessionId === null) return;
      const pending = pendingRef.current;
      if (pending && pending.sessionId === sessionId) {
        clearTimeout(pending.timer);
        pendingRef.current = null;
      }
      await saveTo(sessionId, list);
    },
    [saveTo],
  );

  /** Changes the messages of `sessionId` only while it is the session shown. */
  const setMessagesFor = useCallback(
    (sessionId: string | null, next: SetStateAction<UiChatMessage[]>) => {
      if (sessionId === activeIdRef.current) setMessages(next);
    },
    [setMessages],
  );

  const dropPendingSave = useCallback(() => {
    const pending = pendingRef.current;
    if (pending) clearTimeout(pending.timer);
    pendingRef.current = null;
    return pending;
  }, []);

  /** Writes out a pending autosave at once. */
  const flushPendingSave = useCallback(async () => {
    const pending = dropPendingSave();
    if (pending) await saveTo(pending.sessionId, pending.messages);
  }, [dropPendingSave, saveTo]);

  // Autosave: one save 600 ms after the last change, never while a turn runs.
  useEffect(() => {
    dropPendingSave();
    if (!prefsLoaded || activeSessionId === null || isThinking) return;
    const sessionId = activeSessionId;
    const list = messages;
    const timer = setTimeout(() => {
      if (pendingRef.current?.timer !== timer) return;
      pendingRef.current = null;
      saveTo(sessionId, list).catch((e) => console.error('Autosave failed:', e));
    }, AUTOSAVE_DELAY_MS);
    pendingRef.current = { timer, sessionId, messages: list };
  }, [messages, prefsLoaded, activeSessionId, isThinking, dropPendingSave, saveTo]);

  // A page that is hidden or closed keeps nothing unsaved.
  useEffect(() => {
    const flush = () => {
      flushPendingSave().catch((e) => console.error('Autosave failed:', e));
    };
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') flush();
    };
    document.addEventListener('visibilitychange', onVisibility);
    window.addEventListener('pagehide', flush);
    return () => {
      document.removeEventListener('visibilitychange', onVisibility);
      window.removeEventListener('pagehide', flush);
    };
  }, [flushPendingSave]);

  const refreshChatSessionList = useCallback(async () => {
    const view = await chatStore.get();
    setChatSessions(view.sessions ?? []);
    return view;
  }, []);

  const initChatStore = useCallback(async () => {
    const view = await chatStore.get();
    setChatSessions(view.sessions ?? []);
    if (view.active_id) show(await chatStore.load(view.active_id));
  }, [show]);

  const handleNewChat = useCallback(
    async (attachments: StagedAttachmentRef[], clearAttachments: () => void) => {
      // The staged files go first: the caller has already let go of them, so
      // a failing save below must not leave them behind.
      if (attachments.length > 0) {
        invoke('remove_staged_attachments', { paths: attachments.map((a) => a.path) }).catch((e) =>
          console.error('remove_staged_attachments failed', e),
        );
      }
      clearAttachments();
      await flushPendingSave();
      const session = await chatStore.create();
      show(session);
      await refreshChatSessionList();
      return session;
    },
    [flushPendingSave, refreshChatSessionList, show],
  );

  const handleSelectChat = useCallback(
    async (id: string) => {
      if (id === activeIdRef.current) return;
      await persistCurrentChat(messagesRef.current);
      await chatStore.setActive(id);
      show(await chatStore.load(id));
    },
    [persistCurrentChat, show],
  );

  const handleDeleteChat = useCallback(
    async (id: string) => {
      const dropped = pendingRef.current?.sessionId === id ? dropPendingSave() : null;
      if (!dropped) await flushPendingSave();
      let next: ChatSession;
      try {
        next = await chatStore.remove(id);
      } catch (e) {
        // The chat is still there: its unsaved change must not be lost.
        if (dropped) saveTo(dropped.sessionId, dropped.messages).catch((err) => console.error('Autosave failed:', err));
        throw e;
      }
      await refreshChatSessionList();
      if (id === activeIdRef.current) show(next);
    },
    [dropPendingSave, flushPendingSave, refreshChatSessionList, saveTo, show],
  );

  const hasUserMessages = messages.some((m) => m.role === 'user');

  return {
    messages,
    setMessages,
    setMessagesFor,
    activeSessionId,
    chatSessions,
    persistCurrentChat,
    flushPendingSave,
    refreshChatSessionList,
    handleNewChat,
    handleSelectChat,
    handleDeleteChat,
    initChatStore,
    hasUserMessages,
  };
}
