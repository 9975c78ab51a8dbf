// An in-memory chat store behind the fake bridge, answering the six chat-store
// commands the way the program's store does: the active session moves with
// create, save, set-active and delete; deleting the last session leaves a new
// one; unknown ids fail with the store's own text.
import { Failure, fail, type FakeBridge } from './harness';

export interface StoredMessage {
  role: string;
  text: string;
  command_executed?: string | null;
  command_result?: Record<string, unknown> | null;
}
export interface StoredSession {
  id: string;
  title: string;
  created_at: number;
  updated_at: number;
  messages: StoredMessage[];
}

export const STORE_WELCOME: StoredMessage = { role: 'assistant', text: 'Hi! Welcome back to the store.', command_executed: null };

export class FakeChatStore {
  sessions: StoredSession[] = [];
  activeId: string | null = null;
  /** The time of the next change, in Unix seconds; each change moves it on by one second. */
  now = 1_750_000_000;
  private next = 1;

  constructor(sessions: StoredSession[] = [], activeId: string | null = sessions[0]?.id ?? null) {
    this.sessions = sessions.map((s) => structuredClone(s));
    this.activeId = activeId;
  }

  static session(id: string, title: string, updatedAt: number, messages: StoredMessage[] = [STORE_WELCOME]): StoredSession {
    return { id, title, created_at: updatedAt, updated_at: updatedAt, messages };
  }

  private tick(): number {
    return this.now++;
  }

  private fresh(): StoredSession {
    const t = this.tick();
    const s = { id: `chat-new-${this.next++}`, title: 'New chat', created_at: t, updated_at: t, messages: [STORE_WELCOME] };
    this.sessions.push(s);
    this.activeId = s.id;
    return s;
  }

  summary(s: StoredSession) {
    const last = s.messages[s.messages.length - 1];
    return { id: s.id, title: s.title, updated_at: s.updated_at, preview: last ? last.text.slice(0, 60) : '' };
  }

  find(id: unknown): StoredSession | Failure {
    return this.sessions.find((s) => s.id === id) ?? fail(`Chat session not found: ${String(id)}`);
  }

  /** Answers the chat-store commands of `bridge` from this store. */
  install(bridge: FakeBridge): this {
    bridge.answer('get_chat_store', () => {
      if (this.sessions.length === 0) this.fresh();
      if (this.activeId === null) this.activeId = this.sessions[0].id;
      const list = [...this.sessions].sort((a, b) => b.updated_at - a.updated_at).map((s) => this.summary(s));
      return { active_id: this.activeId, sessions: list };
    });
    bridge.answer('load_chat_session', (a) => structuredClone(this.find(a.id)));
    bridge.answer('create_chat_session', () => structuredClone(this.fresh()));
    bridge.answer('save_chat_session', (a) => {
      const s = this.find(a.id);
      if (s instanceof Failure) return s;
      s.messages = structuredClone(a.messages as StoredMessage[]);
      s.updated_at = this.tick();
      const firstUser = s.messages.find((m) => m.role === 'user');
      if (s.title === 'New chat' && firstUser) s.title = firstUser.text.slice(0, 40);
      this.activeId = s.id;
      return this.summary(s);
    });
    bridge.answer('delete_chat_session', (a) => {
      const s = this.find(a.id);
      if (s instanceof Failure) return s;
      this.sessions = this.sessions.filter((x) => x !== s);
      if (this.sessions.length === 0) this.fresh();
      else if (this.activeId === s.id) this.activeId = this.sessions[this.sessions.length - 1].id;
      return structuredClone(this.find(this.activeId));
    });
    bridge.answer('set_active_chat_session', (a) => {
      const s = this.find(a.id);
      if (s instanceof Failure) return s;
      this.activeId = s.id;
      return null;
    });
    return this;
  }
}
