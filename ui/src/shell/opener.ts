import { invokePlugin } from './core';

/** Opens an address (http, https, mailto, tel) with the user's default application. */
export function openUrl(url: string): Promise<void> {
  return invokePlugin('opener', 'open_url', { url });
}
