import { invokePlugin } from './core';
import { setEventReceiver } from './transport';

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}
export type EventCallback<T> = (event: ShellEvent<T>) => void;
export type UnlistenFn = () => void;

const handlers = new Map<string, Map<number, EventCallback<unknown>>>();

function deliver(event: string, payload: unknown): void {
  const forEvent = handlers.get(event);
  if (!forEvent) return;
  for (const [id, cb] of [...forEvent]) {
    try {
      cb({ event, id, payload });
    } catch (e) {
      console.error(`listener of ${event} failed`, e);
    }
  }
}

setEventReceiver(deliver);

/**
 * Subscribes to a native event. Resolves once the native side delivers the
 * event to this page; the returned function ends the subscription.
 */
export async function listen<T>(event: string, cb: EventCallback<T>): Promise<UnlistenFn> {
  const id = await invokePlugin<number>('event', 'listen', { event });
  let forEvent = handlers.get(event);
  if (!forEvent) {
    forEvent = new Map();
    handlers.set(event, forEvent);
  }
  forEvent.set(id, cb as EventCallback<unknown>);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    const current = handlers.get(event);
    current?.delete(id);
    if (current && current.size === 0) handlers.delete(event);
    invokePlugin('event', 'unlisten', { event, eventId: id }).catch((e) => console.error('unlisten failed', e));
  };
}

/** Emits an event to every listener of the application, this page included. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invokePlugin('event', 'emit', { event, payload: payload ?? null });
}
