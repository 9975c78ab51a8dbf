// A test page that mounts single components of the page with props the test
// chooses, under the same fake bridge as the whole page.
import { useEffect, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { LiveTerminal, type LiveTerminalProps } from '../../src/terminal/LiveTerminal';
import { useChatSessions } from '../../src/sessions/useChatSessions';
import '../../src/theme/theme.css';
import '../../src/theme/components.css';

type Sessions = ReturnType<typeof useChatSessions>;

interface SessionsHarnessProps {
  prefsLoaded: boolean;
  isThinking: boolean;
}

function SessionsHarness(props: SessionsHarnessProps) {
  const s = useChatSessions(props.prefsLoaded, props.isThinking);
  useEffect(() => {
    (window as unknown as { __sessions: Sessions }).__sessions = s;
  });
  return (
    <pre id="sessions-state">{JSON.stringify({ active: s.activeSessionId, messages: s.messages, sessions: s.chatSessions })}</pre>
  );
}

function SessionsRoot() {
  const [props, setProps] = useState<SessionsHarnessProps>({ prefsLoaded: true, isThinking: false });
  useEffect(() => {
    (window as unknown as { __setSessionsProps: (p: Partial<SessionsHarnessProps>) => void }).__setSessionsProps = (p) =>
      setProps((old) => ({ ...old, ...p }));
  }, []);
  return <SessionsHarness {...props} />;
}

let root: Root | null = null;
const w = window as unknown as Record<string, unknown>;
w.__mountTerminal = (props: LiveTerminalProps) => {
  root ??= createRoot(document.getElementById('root')!);
  root.render(<LiveTerminal {...props} />);
};
w.__mountSessions = () => {
  root ??= createRoot(document.getElementById('root')!);
  root.render(<SessionsRoot />);
};
w.__unmount = () => {
  root?.unmount();
  root = null;
};
w.__componentsReady = true;
