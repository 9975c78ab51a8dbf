// A terminal emulator view of shell output: live, streaming the shell
// session's output while a turn runs, or replaying a finished command's output.
import { useEffect, useRef, useState } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import '@xterm/xterm/css/xterm.css';
import './terminal.css';
import { listen } from '../shell';
import { ANNOUNCE_PERIOD_MS, LIVE_BANNER, lastLine, replayAnnouncement, replayData } from './terminalText';

export interface LiveTerminalProps {
  active: boolean;
  stream?: boolean;
  initialText?: string;
  className?: string;
}

export const TERMINAL_OPTIONS = {
  fontSize: 12,
  fontFamily: 'ui-monospace, SFMono-Regular, Menlo, Monaco, Consolas, monospace',
  theme: { background: '#0d1117', foreground: '#e6edf3', cursor: '#58a6ff' },
  convertEol: true,
  scrollback: 2000,
} as const;

export function LiveTerminal({ active, stream = true, initialText, className }: LiveTerminalProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const [announcement, setAnnouncement] = useState('');

  useEffect(() => {
    const host = hostRef.current;
    if (!active || !host) return;
    const term = new Terminal({ ...TERMINAL_OPTIONS, theme: { ...TERMINAL_OPTIONS.theme }, cursorBlink: stream });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host);
    const refit = () => {
      try {
        fit.fit();
      } catch {
        // A host without a size cannot be fitted yet.
      }
    };
    refit();

    const replay = initialText !== undefined && initialText.trim() !== '';
    if (replay) {
      term.write(replayData(initialText));
      setAnnouncement(replayAnnouncement(initialText));
    } else if (stream) {
      term.write(`\x1b[90m${LIVE_BANNER}\x1b[0m\r\n`);
      setAnnouncement('Live terminal output started.');
    }

    window.addEventListener('resize', refit);
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(refit);
    observer?.observe(host);

    let pending = '';
    let timer: ReturnType<typeof setTimeout> | null = null;
    let unlisten: (() => void) | null = null;
    let disposed = false;
    if (stream) {
      listen<{ chunk?: unknown }>('shell-output', (e) => {
        const chunk = e.payload?.chunk;
        if (typeof chunk !== 'string' || chunk === '') return;
        term.write(chunk);
        pending += chunk;
        if (timer === null) {
          timer = setTimeout(() => {
            timer = null;
            const line = lastLine(pending);
            pending = '';
            if (line !== '') setAnnouncement(`Terminal: ${line}`);
          }, ANNOUNCE_PERIOD_MS);
        }
      })
        .then((off) => {
          if (disposed) off();
          else unlisten = off;
        })
        .catch((e) => console.error('could not subscribe to shell-output', e));
    }

    return () => {
      disposed = true;
      window.removeEventListener('resize', refit);
      observer?.disconnect();
      if (timer !== null) clearTimeout(timer);
      unlisten?.();
      term.dispose();
    };
  }, [active, stream, initialText]);

  if (!active) return null;
  return (
    <div className={`live-terminal-wrap${className ? ` ${className}` : ''}`} role="region" aria-label="Terminal output">
      <div className="sr-only" aria-live="polite" aria-atomic="true">
        {announcement}
      </div>
      <div ref={hostRef} className="live-terminal-host" aria-hidden="true" />
    </div>
  );
}
