// The chat view: messages, the welcome block with its chips, the composer
// and the desktop-context footer. Attachments, the thinking block with its
// terminal, the model selects and dictation grow here.
import type { FormEvent } from 'react';
import { ChevronRight, Clipboard, Cpu, RefreshCw, Sparkles } from 'lucide-react';
import { LiveTerminal } from '../terminal/LiveTerminal';
import { BrandLogo, MakerLinkButton, PRODUCT_NAME, BRAND_EMOJI } from '../root/brand';
import type { UiChatMessage } from '../sessions/useChatSessions';
import { AgentErrorBanner } from '../errors/AgentErrorBanner';
import { ShellCommandBlock } from '../terminal/ShellCommandBlock';

/** A message's body: its error banner, its command block, or its text. */
export function MessageBody({ message: m }: { message: UiChatMessage }) {
  if (m.errorPayload) return <AgentErrorBanner payload={m.errorPayload} />;
  if (m.commandExecuted && m.commandResult) {
    const r = m.commandResult;
    return (
      <ShellCommandBlock
        command={m.commandExecuted}
        success={r.success}
        stdout={r.stdout}
        stderr={r.stderr}
        statusCode={r.status_code}
        cwd={r.cwd}
        state={r.state}
        message={r.message}
        durationMs={r.duration_ms}
      />
    );
  }
  return <div className="msg-text">{m.text}</div>;
}
import type { Provider } from '../preferences/preferences';

export interface ChatViewProps {
  messages: UiChatMessage[];
  activeSessionId: string | null;
  showWelcome: boolean;
  isTrayCompact: boolean;
  isThinking: boolean;
  thinkingText: string;
  onStop: () => void;
  suggestions: string[];
  onPickSuggestion: (text: string) => void;
  input: string;
  setInput: (text: string) => void;
  onSubmit: () => void;
  pendingAttachmentCount: number;
  provider: Provider;
  activeApp: string;
  activeTitle: string;
  clipboardSnippet: string;
  accessibilityGranted: boolean;
  onRequestPermissions: () => void;
}

export function ChatView(p: ChatViewProps) {
  const submit = (e: FormEvent) => {
    e.preventDefault();
    p.onSubmit();
  };
  const canSend = !p.isThinking && (p.input.trim() !== '' || p.pendingAttachmentCount > 0);
  const shown = p.messages.filter((m, i) => !(p.showWelcome && i === 0 && m.role !== 'user'));
  return (
    <>
      <div className="chat-scroll">
        {p.showWelcome && (
          <div className="chat-empty-state">
            <h2 className="welcome-greeting">Welcome!</h2>
            <p className="welcome-sub">What adventure should we start?</p>
          </div>
        )}
        {shown.map((m, i) => (
          <div key={i} className={`msg ${m.role}`}>
            <div className="msg-header">{m.role === 'user' ? 'You' : `${PRODUCT_NAME} ${BRAND_EMOJI}`}</div>
            <MessageBody message={m} />
          </div>
        ))}
        {p.isThinking && (
          <div className="msg assistant thinking-msg">
            <div className="msg-header thinking-header">
              <RefreshCw size={12} className="spinning" />
              Thinking
              <button type="button" className="btn secondary btn-sm" onClick={p.onStop}>
                Stop
              </button>
            </div>
            {p.thinkingText !== '' && <div className="thinking-block">{p.thinkingText}</div>}
            <LiveTerminal active />
          </div>
        )}
      </div>
      {p.showWelcome && !p.isTrayCompact && (
        <div className="suggestion-chips" role="group" aria-label="Suggestions">
          {p.suggestions.map((s) => (
            <button key={s} type="button" className="suggestion-chip" disabled={p.isThinking} onClick={() => p.onPickSuggestion(s)}>
              {s}
            </button>
          ))}
        </div>
      )}
      <div className="prompt-footer">
        <form className="composer-card" onSubmit={submit}>
          <input
            id="tarnel-composer-input"
            className="composer-input"
            type="text"
            autoComplete="off"
            aria-label={`Message ${PRODUCT_NAME}`}
            placeholder={p.provider === 'local' ? `Ask ${PRODUCT_NAME} or type a shell command…` : `Ask ${PRODUCT_NAME} anything…`}
            value={p.input}
            disabled={p.isThinking}
            onChange={(e) => p.setInput(e.target.value)}
          />
          <div className="composer-bar">
            <div className="composer-bar-left" />
            <div className="composer-bar-right">
              <button type="submit" className="composer-send" aria-label="Send" disabled={!canSend}>
                <Sparkles size={16} />
              </button>
            </div>
          </div>
        </form>
      </div>
      <footer className={`context-footer${p.isTrayCompact ? ' context-footer-compact' : ''}`} aria-label="Active context">
        {!p.isTrayCompact && (
          <div className="context-inline">
            <span className="context-tag" title="Active app" data-context="app">
              <Cpu size={12} />
              {p.activeApp}
            </span>
            <span className="context-tag" title="Window title" data-context="title">
              <ChevronRight size={12} />
              {p.activeTitle}
            </span>
            <span className="context-tag context-tag-mono" title="Clipboard" data-context="clipboard">
              <Clipboard size={12} />
              {p.clipboardSnippet}
            </span>
          </div>
        )}
        <div className="context-footer-brand">
          <BrandLogo size="sm" />
          <MakerLinkButton />
        </div>
      </footer>
    </>
  );
}
