// One executed command and its result inside an assistant message.
import { useState } from 'react';
import { CircleCheck, CircleX, Clock, Monitor, Terminal as TerminalIcon, TriangleAlert } from 'lucide-react';
import { LiveTerminal } from './LiveTerminal';
import { blockOutput, durationLabel, exitLabel, stateLook, type StateIcon } from './terminalText';

export interface ShellCommandBlockProps {
  command: string;
  success: boolean;
  stdout: string;
  stderr: string;
  statusCode?: number | null;
  cwd?: string;
  state?: string;
  message?: string;
  durationMs?: number;
}

const ICONS: Record<StateIcon, typeof CircleCheck> = {
  'circle-check': CircleCheck,
  'circle-x': CircleX,
  clock: Clock,
  'triangle-alert': TriangleAlert,
};

export function ShellCommandBlock(p: ShellCommandBlockProps) {
  const [terminalShown, setTerminalShown] = useState(false);
  const look = stateLook(p.state, p.success);
  const Icon = ICONS[look.icon];
  const exit = exitLabel(p.statusCode);
  const duration = durationLabel(p.durationMs);
  const output = blockOutput(p.stdout, p.stderr);
  return (
    <div className={`shell-command-block ${look.blockClass}`}>
      <div className="shell-command-header">
        <Icon size={14} className={`shell-command-icon ${look.blockClass}`} data-icon={look.icon} />
        <TerminalIcon size={14} aria-hidden="true" />
        <code className="shell-command-text">{p.command}</code>
        {typeof p.state === 'string' && <span className={`shell-command-state state-${p.state}`}>{look.label}</span>}
        {exit !== null && <span className="shell-command-exit">{exit}</span>}
        {duration !== null && <span className="shell-command-duration">{duration}</span>}
      </div>
      {p.message ? <p className="shell-command-message">{p.message}</p> : null}
      {p.cwd ? (
        <div className="shell-command-cwd" title="Working directory">
          cwd: {p.cwd}
        </div>
      ) : null}
      <div className="shell-command-output-row">
        <button
          type="button"
          className="btn secondary btn-sm shell-live-toggle"
          title="Toggle ANSI terminal view (replay uses summary text)"
          onClick={() => setTerminalShown((v) => !v)}
        >
          <Monitor size={14} />
          {terminalShown ? 'Hide terminal' : 'Terminal view'}
        </button>
      </div>
      {terminalShown ? (
        <LiveTerminal active stream={false} initialText={output} className="shell-command-live" />
      ) : (
        <pre className="shell-command-output">{output}</pre>
      )}
    </div>
  );
}
