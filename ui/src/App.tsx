// The root component: start-up, native event subscriptions, the
// application-wide view state and the screen's layout.
import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import { BookOpen, X } from 'lucide-react';
import { invoke, listen } from './shell';
import { readAutoCheckUpdates, readSidebarSide, readUpdateChannel, type RailSide } from './preferences/preferences';
import { useTheme } from './root/useTheme';
import { useDesktopContext } from './root/useDesktopContext';
import { useKeyboardShortcuts } from './root/useKeyboardShortcuts';
import { escapeAction, shortcutsAllowed, type OpenThings } from './root/keyboard';
import { drawSuggestions } from './root/suggestions';
import { AboutDialog } from './root/AboutDialog';
import { isWindowMode, type PlatformInfo, type WindowMode } from './root/platform';
import { GradientBackground } from './theme/GradientBackground';
import { useCursorGlow } from './theme/useCursorGlow';
import { useLlmPrefs } from './providers/useLlmPrefs';
import { useChatSessions, type StagedAttachmentRef } from './sessions/useChatSessions';
import { SidebarRail } from './sessions/SidebarRail';
import { useShellAndGates } from './gates/useShellAndGates';
import { PathGateDialog, SudoGateDialog } from './gates/GateDialogs';
import { TitleBar } from './titlebar/TitleBar';
import { ChatView } from './chat/ChatView';
import { SettingsPane } from './settings/SettingsPane';
import { KnowledgePanel } from './knowledge/KnowledgePanel';
import { OnboardingWizard } from './onboarding/OnboardingWizard';

export const COMPOSER_INPUT_ID = 'tarnel-composer-input';
export const MAIN_CONTENT_ID = 'tarnel-main-content';

/** Subscribes to a native event; the returned function ends the subscription, also while it is still being set up. */
function subscribe<T>(event: string, onPayload: (payload: T) => void): () => void {
  const pending = listen<T>(event, (e) => onPayload(e.payload));
  pending.catch((e) => console.error(`could not subscribe to ${event}`, e));
  return () => {
    pending.then((unlisten) => unlisten()).catch(() => {});
  };
}

export default function App() {
  const containerRef = useRef<HTMLDivElement>(null);

  const { themeMode, resolved, cycleTheme } = useTheme();
  useCursorGlow(containerRef);

  const [windowMode, setWindowMode] = useState<WindowMode>('panel');
  const [platform, setPlatform] = useState<PlatformInfo | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [knowledgeOpen, setKnowledgeOpen] = useState(false);
  const [aboutOpen, setAboutOpen] = useState(false);
  const [railSide, setRailSide] = useState<RailSide>(readSidebarSide);
  const [input, setInput] = useState('');
  const [pendingAttachments, setPendingAttachments] = useState<StagedAttachmentRef[]>([]);
  const [isThinking, setIsThinking] = useState(false);
  const [thinkingText, setThinkingText] = useState('');
  const shellOutputBufRef = useRef('');
  const [suggestions, setSuggestions] = useState(() => drawSuggestions());
  // Set when the provider start-up failed: the page goes on with the stored
  // preferences and defaults instead of staying blank.
  const [providerStartFailed, setProviderStartFailed] = useState(false);

  const llm = useLlmPrefs();
  const sessions = useChatSessions(llm.prefsLoaded || providerStartFailed, isThinking);
  const gates = useShellAndGates({ setThinkingText, shellOutputBufRef });
  const desktop = useDesktopContext(platform);

  const showWelcome = !sessions.hasUserMessages && !isThinking;
  useEffect(() => {
    if (showWelcome) setSuggestions(drawSuggestions());
  }, [showWelcome, sessions.activeSessionId]);

  // The actions the native events and the keyboard trigger, always the latest.
  const openSettings = () => {
    setSettingsOpen(true);
    setKnowledgeOpen(false);
  };
  const openKnowledge = () => {
    setKnowledgeOpen(true);
    setSettingsOpen(false);
  };
  const newChat = () => {
    const pending = pendingAttachments;
    setInput('');
    setPendingAttachments([]);
    sessions
      .handleNewChat(pending, () => setPendingAttachments([]))
      .catch((e) => console.error('new chat failed', e));
    setSettingsOpen(false);
    setKnowledgeOpen(false);
  };
  const actions = useRef({ openSettings, openKnowledge, newChat, cycleTheme, onShellOutput: gates.onShellOutput, onShellRunProgress: gates.onShellRunProgress });
  actions.current = { openSettings, openKnowledge, newChat, cycleTheme, onShellOutput: gates.onShellOutput, onShellRunProgress: gates.onShellRunProgress };

  // The shell's output and progress feed the thinking text.
  useEffect(() => {
    const off = [
      subscribe<{ chunk?: unknown }>('shell-output', (p) => actions.current.onShellOutput(p)),
      subscribe<{ phase?: unknown }>('shell-run-progress', (p) => actions.current.onShellRunProgress(p)),
    ];
    return () => off.forEach((f) => f());
  }, []);

  useEffect(() => {
    let live = true;
    invoke<PlatformInfo>('get_platform_info')
      .then((info) => {
        if (!live || !info || typeof info !== 'object') return;
        setPlatform(info);
        document.documentElement.dataset.platform = info.os;
      })
      .catch((e) => console.error('get_platform_info failed', e));
    return () => {
      live = false;
    };
  }, []);

  // The start chain runs once, each step after the previous one.
  const started = useRef(false);
  const { initLlmPrefs } = llm;
  const { initChatStore } = sessions;
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        await initLlmPrefs();
      } catch (e) {
        console.error('provider start-up failed; going on with the stored preferences', e);
        setProviderStartFailed(true);
      }
      try {
        await initChatStore();
      } catch (e) {
        console.error('chat store start-up failed', e);
        return;
      }
      if (readAutoCheckUpdates()) {
        invoke('check_for_updates', { channel: readUpdateChannel() }).catch(() => {});
      }
    })();
  }, [initLlmPrefs, initChatStore]);

  useEffect(() => {
    const off = [
      subscribe('menu-new-chat', () => actions.current.newChat()),
      subscribe('menu-open-settings', () => actions.current.openSettings()),
      subscribe('menu-open-knowledge', () => actions.current.openKnowledge()),
      subscribe('menu-show-about', () => setAboutOpen(true)),
      subscribe('menu-cycle-theme', () => actions.current.cycleTheme()),
    ];
    return () => off.forEach((f) => f());
  }, []);

  // The native side decides the window mode: an event that arrives before the
  // answer to the first question is newer than that answer.
  useEffect(() => {
    let live = true;
    let eventSeen = false;
    invoke<string>('get_window_mode')
      .then((mode) => {
        if (live && !eventSeen) setWindowMode(isWindowMode(mode) ? mode : 'panel');
      })
      .catch((e) => console.error('get_window_mode failed', e));
    const off = subscribe<unknown>('window-mode-changed', (mode) => {
      if (!isWindowMode(mode)) return;
      eventSeen = true;
      setWindowMode(mode);
    });
    return () => {
      live = false;
      off();
    };
  }, []);

  const open: OpenThings = {
    sudoGateOpen: gates.sudoGateOpen,
    pathGateOpen: gates.pathGateOpen,
    aboutOpen,
    onboardingShown: llm.showOnboarding,
    settingsOpen,
    knowledgeOpen,
  };

  useKeyboardShortcuts({
    onEscape: () => {
      switch (escapeAction(open)) {
        case 'deny-sudo-gate':
          gates.resolveSudoGate(false);
          break;
        case 'deny-path-gate':
          gates.resolvePathGate(false);
          break;
        case 'close-about':
          setAboutOpen(false);
          break;
        case 'hide-onboarding':
          llm.setShowOnboarding(false);
          break;
        case 'close-settings':
          setSettingsOpen(false);
          break;
        case 'close-knowledge':
          setKnowledgeOpen(false);
          break;
      }
    },
    onFocusComposer: () => document.getElementById(COMPOSER_INPUT_ID)?.focus(),
    onOpenSettings: openSettings,
    onNewChat: newChat,
    allowShortcuts: shortcutsAllowed(open),
  });

  const stop = useCallback(() => {
    invoke('shell_session_interrupt').catch((e) => console.error('shell_session_interrupt failed', e));
    setIsThinking(false);
    setThinkingText('');
  }, []);

  const ready = llm.prefsLoaded || providerStartFailed;
  if (!ready) {
    return (
      <div ref={containerRef} className="app-container" data-theme={resolved}>
        <GradientBackground />
      </div>
    );
  }

  const os = platform?.os;
  const expanded = windowMode === 'windowed' || windowMode === 'fullscreen';
  const classes = [
    'app-container',
    'framed',
    `mode-${windowMode}`,
    'titlebar-integrated',
    `platform-${os ?? 'unknown'}`,
    windowMode === 'panel' ? 'view-compact' : 'view-expanded',
  ];
  if (expanded) classes.push('native-menu-chrome');
  if (platform?.hideInAppTitlebarWhenWindowed && windowMode === 'windowed') classes.push('hide-integrated-titlebar');

  const skipToMain = (e: MouseEvent<HTMLAnchorElement>) => {
    e.preventDefault();
    document.getElementById(MAIN_CONTENT_ID)?.focus();
  };

  return (
    <div ref={containerRef} className={classes.join(' ')} data-theme={resolved} data-ready="true">
      <GradientBackground />
      {expanded && (
        <a className="skip-link" href={`#${MAIN_CONTENT_ID}`} onClick={skipToMain}>
          Skip to main content
        </a>
      )}
      {llm.showOnboarding && <OnboardingWizard />}
      {aboutOpen && <AboutDialog onClose={() => setAboutOpen(false)} />}
      <SudoGateDialog
        open={gates.sudoGateOpen}
        command={gates.sudoGateCommand}
        reason={gates.sudoGateReason}
        hint={gates.sudoGateHint}
        onDeny={() => gates.resolveSudoGate(false)}
        onApprove={() => gates.resolveSudoGate(true)}
      />
      <PathGateDialog
        open={gates.pathGateOpen}
        target={gates.pathGateTarget}
        reason={gates.pathGateReason}
        onDeny={() => gates.resolvePathGate(false)}
        onApprove={() => gates.resolvePathGate(true)}
      />
      <TitleBar
        platform={os ?? 'macos'}
        windowMode={windowMode}
        onModeChange={setWindowMode}
        panelChipTitle={os === 'macos' ? 'Drop down from menu bar' : 'Drop down near system tray'}
        themeMode={themeMode}
        onCycleTheme={cycleTheme}
        knowledgeOpen={knowledgeOpen}
        onToggleKnowledge={() => (knowledgeOpen ? setKnowledgeOpen(false) : openKnowledge())}
        settingsOpen={settingsOpen}
        onToggleSettings={() => (settingsOpen ? setSettingsOpen(false) : openSettings())}
      />
      <div className={`main-layout ${railSide === 'right' ? 'rail-right' : 'rail-left'}`}>
        <SidebarRail
          sessions={sessions.chatSessions}
          activeId={sessions.activeSessionId}
          knowledgeOpen={knowledgeOpen}
          forceCollapsed={windowMode === 'panel'}
          onNewChat={newChat}
          onSelectChat={(id) => {
            sessions.handleSelectChat(id).catch((e) => console.error('select chat failed', e));
            setSettingsOpen(false);
            setKnowledgeOpen(false);
          }}
          onDeleteChat={(id) => {
            sessions.handleDeleteChat(id).catch((e) => console.error('delete chat failed', e));
          }}
          onOpenKnowledge={openKnowledge}
          onSideChange={setRailSide}
        />
        <main id={MAIN_CONTENT_ID} className="content-pane" tabIndex={-1}>
          <ChatView
            messages={sessions.messages}
            activeSessionId={sessions.activeSessionId}
            showWelcome={showWelcome}
            isTrayCompact={windowMode === 'panel'}
            isThinking={isThinking}
            thinkingText={thinkingText}
            onStop={stop}
            suggestions={suggestions}
            onPickSuggestion={setInput}
            input={input}
            setInput={setInput}
            onSubmit={() => {}}
            pendingAttachmentCount={pendingAttachments.length}
            provider={llm.apiType}
            activeApp={desktop.activeApp}
            activeTitle={desktop.activeTitle}
            clipboardSnippet={desktop.clipboardSnippet}
            accessibilityGranted={desktop.accessibilityGranted}
            onRequestPermissions={desktop.requestPermissions}
          />
          {knowledgeOpen && (
            <section className="overlay-pane knowledge-pane" aria-label="Knowledge & skills">
              <div className="overlay-pane-header">
                <div className="header-left">
                  <BookOpen size={18} />
                  <span className="app-title">Knowledge & skills</span>
                </div>
                <button type="button" className="icon-btn" aria-label="Close knowledge" onClick={() => setKnowledgeOpen(false)}>
                  <X size={18} />
                </button>
              </div>
              <div className="overlay-pane-body">
                <KnowledgePanel />
              </div>
            </section>
          )}
          <SettingsPane
            open={settingsOpen}
            onClose={() => setSettingsOpen(false)}
            onOpenAbout={() => setAboutOpen(true)}
            onOpenKnowledge={openKnowledge}
            onRerunOnboarding={() => llm.setShowOnboarding(true)}
          />
        </main>
      </div>
    </div>
  );
}
