// The two approval dialogs. Each is drawn only while its gate is open.
import { useRef } from 'react';
import { useFocusTrap } from '../root/useFocusTrap';

export interface SudoGateDialogProps {
  open: boolean;
  command: string;
  reason: string;
  hint: string | null;
  onDeny: () => void;
  onApprove: () => void;
}

export function SudoGateDialog({ open, command, reason, onDeny, onApprove }: SudoGateDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, open);
  if (!open) return null;
  return (
    <div className="modal-overlay" role="presentation">
      <div ref={ref} className="danger-modal" role="dialog" aria-modal="true" aria-labelledby="sudo-gate-title">
        <h2 id="sudo-gate-title" className="danger-title">
          Review command
        </h2>
        <p className="danger-body">{reason}</p>
        <pre className="cmd-preview">{command}</pre>
        <div className="modal-actions">
          <button type="button" className="btn secondary" onClick={onDeny}>
            Deny
          </button>
          <button type="button" className="btn danger" onClick={onApprove}>
            Approve
          </button>
        </div>
      </div>
    </div>
  );
}

export interface PathGateDialogProps {
  open: boolean;
  target: string;
  reason: string;
  onDeny: () => void;
  onApprove: () => void;
}

export function PathGateDialog({ open, target, reason, onDeny, onApprove }: PathGateDialogProps) {
  const ref = useRef<HTMLDivElement>(null);
  useFocusTrap(ref, open);
  if (!open) return null;
  return (
    <div className="modal-overlay" role="presentation">
      <div ref={ref} className="danger-modal" role="dialog" aria-modal="true" aria-labelledby="path-gate-title">
        <h2 id="path-gate-title" className="danger-title">
          Access path outside workspace
        </h2>
        <p className="knowledge-muted">{reason}</p>
        {target && <pre className="cmd-preview">{target}</pre>}
        <div className="modal-actions">
          <button type="button" className="btn secondary" onClick={onDeny}>
            Deny
          </button>
          <button type="button" className="btn danger" onClick={onApprove}>
            Allow once
          </button>
        </div>
      </div>
    </div>
  );
}
