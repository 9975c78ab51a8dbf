// The page's end of the native bridge. This file is the only page code that
// touches the transport; everything else goes through invoke() and listen().
//
// Calls: window.webkit.messageHandlers.tarnel.postMessage(text), where text is
// the JSON of {cmd, args, token}. The native side answers every call once with
// the JSON text of an envelope: {"ok":true,"value":...} or
// {"ok":false,"error":"..."}; a failed call rejects with the error string.
//
// Events: the native side calls window.__tarnelEmit(name, payloadJsonText)
// on the page's main thread, in the order they were emitted.

export const HANDLER_NAME = 'tarnel';

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

interface BridgeWindow {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __tarnelBridge?: { token?: string };
  __tarnelEmit?: (event: string, payload: string) => void;
}

function bridgeWindow(): BridgeWindow {
  return globalThis as unknown as BridgeWindow;
}

interface Envelope {
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Sends one call over the bridge; resolves with its value, rejects with its error text. */
export async function send(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  const w = bridgeWindow();
  const handler = w.webkit?.messageHandlers?.[HANDLER_NAME];
  if (!handler) throw 'The native bridge is not available';
  const message = JSON.stringify({ cmd, args, token: w.__tarnelBridge?.token ?? '' });
  let answer: unknown;
  try {
    answer = await handler.postMessage(message);
  } catch (e) {
    throw errorText(e);
  }
  let envelope: Envelope;
  try {
    envelope = (typeof answer === 'string' ? JSON.parse(answer) : answer) as Envelope;
  } catch {
    throw `Malformed reply to ${cmd}`;
  }
  if (!envelope || typeof envelope !== 'object') throw `Malformed reply to ${cmd}`;
  if (envelope.ok) return envelope.value === undefined ? null : envelope.value;
  throw typeof envelope.error === 'string' ? envelope.error : JSON.stringify(envelope.error);
}

type Receiver = (event: string, payload: unknown) => void;
let receiver: Receiver | null = null;

/** Installs the function that receives every pushed event (one per page). */
export function setEventReceiver(r: Receiver): void {
  receiver = r;
  bridgeWindow().__tarnelEmit = (event: string, payload: string) => {
    let value: unknown = null;
    try {
      value = JSON.parse(payload);
    } catch {
      value = payload;
    }
    receiver?.(event, value);
  };
}
