// A structured command failure drawn in the chat: message, hint, code and,
// on request, the detail.
import { useState } from 'react';
import { ChevronDown, ChevronUp, CircleAlert } from 'lucide-react';
import type { BackendErrorPayload } from './backendErrors';
import './errors.css';

export interface AgentErrorBannerProps {
  payload: BackendErrorPayload;
  className?: string;
}

export function AgentErrorBanner({ payload, className }: AgentErrorBannerProps) {
  const [expanded, setExpanded] = useState(false);
  const detail = typeof payload.detail === 'string' ? payload.detail : '';
  const hint = typeof payload.hint === 'string' ? payload.hint : '';
  const hasDetail = detail.trim() !== '';
  return (
    <div className={`agent-error-banner${className ? ` ${className}` : ''}`} role="alert">
      <div className="agent-error-banner-head">
        <CircleAlert size={14} aria-hidden="true" />
        <span className="agent-error-banner-message">{payload.message}</span>
        {hasDetail && (
          <button type="button" className="agent-error-expand" aria-expanded={expanded} onClick={() => setExpanded((v) => !v)}>
            Details
            {expanded ? <ChevronUp size={14} /> : <ChevronDown size={14} />}
          </button>
        )}
      </div>
      {hint !== '' && <p className="agent-error-hint">{hint}</p>}
      {expanded && detail !== '' && <pre className="agent-error-detail">{detail}</pre>}
      <span className="agent-error-code">{payload.code}</span>
    </div>
  );
}
