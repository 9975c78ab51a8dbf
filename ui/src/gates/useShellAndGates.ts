// The state of the two approval dialogs (Vara Zodi for commands, Path Gate
// for paths) and the shell events' thinking text. Running commands and the
// token requests grow here.
import { useCallback, useRef, useState, type MutableRefObject } from 'react';

export const THINKING_LINES = 12;
export const THINKING_CHARS = 500;

/** The thinking text after a "shell-output" chunk was added to the buffer, or null to leave it. */
export function thinkingFromOutput(buffer: string): string | null {
  const tail = buffer.split(/\r?\n/).slice(-THINKING_LINES).join('\n').trim();
  return tail === '' ? null : tail.slice(-THINKING_CHARS);
}

export interface ShellRunProgress {
  phase?: unknown;
  command?: unknown;
  message?: unknown;
}

/** The thinking text a "shell-run-progress" event asks for, or null to leave it. */
export function thinkingFromProgress(p: ShellRunProgress | null | undefined): string | null {
  const phase = typeof p?.phase === 'string' ? p.phase : '';
  const command = typeof p?.command === 'string' ? p.command : '';
  const message = typeof p?.message === 'string' ? p.message : '';
  if (phase === 'running' && command !== '') return `Running: ${command}`;
  if (message !== '') return message;
  if (phase === 'stalled') return 'Stalled — waiting for terminal output…';
  if (phase === 'timeout') return 'Timed out — captured partial output.';
  return null;
}

export function useShellAndGates({
  setThinkingText,
  shellOutputBufRef,
}: {
  setThinkingText: (t: string) => void;
  shellOutputBufRef: MutableRefObject<string>;
}) {
  const [shellCwd, setShellCwd] = useState<string | null>(null);
  const [sudoGateOpen, setSudoGateOpen] = useState(false);
  const [sudoGateCommand] = useState('');
  const [sudoGateReason] = useState('');
  const [sudoGateHint] = useState<string | null>(null);
  const [pathGateOpen, setPathGateOpen] = useState(false);
  const [pathGateTarget] = useState('');
  const [pathGateReason] = useState('');
  const sudoDecision = useRef<((approved: boolean) => void) | null>(null);
  const pathDecision = useRef<((approved: boolean) => void) | null>(null);

  const resolveSudoGate = useCallback((approved: boolean) => {
    const decide = sudoDecision.current;
    sudoDecision.current = null;
    setSudoGateOpen(false);
    decide?.(approved);
  }, []);

  const resolvePathGate = useCallback((approved: boolean) => {
    const decide = pathDecision.current;
    pathDecision.current = null;
    setPathGateOpen(false);
    decide?.(approved);
  }, []);

  const onShellOutput = useCallback(
    (payload: { chunk?: unknown } | null) => {
      const chunk = payload?.chunk;
      if (typeof chunk !== 'string' || chunk === '') return;
      shellOutputBufRef.current += chunk;
      const t = thinkingFromOutput(shellOutputBufRef.current);
      if (t !== null) setThinkingText(t);
    },
    [setThinkingText, shellOutputBufRef],
  );

  const onShellRunProgress = useCallback(
    (p: ShellRunProgress) => {
      const t = thinkingFromProgress(p);
      if (t !== null) setThinkingText(t);
    },
    [setThinkingText],
  );

  return {
    shellCwd,
    setShellCwd,
    sudoGateOpen,
    sudoGateCommand,
    sudoGateReason,
    sudoGateHint,
    pathGateOpen,
    pathGateTarget,
    pathGateReason,
    resolveSudoGate,
    resolvePathGate,
    onShellOutput,
    onShellRunProgress,
  };
}
