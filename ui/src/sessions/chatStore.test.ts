import { describe, expect, it } from 'vitest';
import { fromStoredMessages, mergeSummary, timeLabel, toStoredMessages, type UiChatMessage } from './chatStore';

const result = {
  success: false,
  stdout: 'a\n',
  stderr: 'b\n',
  status_code: 2,
  cwd: '/tmp',
  state: 'failed',
  message: 'exit 2',
  duration_ms: 40,
};

describe('message mappers', () => {
  it('keep a command and its result through the stored form, and drop attachments and error banners', () => {
    const page: UiChatMessage[] = [
      { role: 'assistant', text: 'hi' },
      {
        role: 'user',
        text: 'see file.txt',
        attachments: [{ id: '1', name: 'file.txt', path: '/s/file.txt', mime: 'text/plain', kind: 'text', sizeBytes: 3 }],
      },
      { role: 'assistant', text: 'Ran it', commandExecuted: 'ls', commandResult: result },
      { role: 'assistant', text: 'Not a valid shell command', errorPayload: { code: 'shell_validation', message: 'Not a valid shell command' } },
    ];
    const stored = toStoredMessages(page);
    expect(stored).toEqual([
      { role: 'assistant', text: 'hi', command_executed: null },
      { role: 'user', text: 'see file.txt', command_executed: null },
      { role: 'assistant', text: 'Ran it', command_executed: 'ls', command_result: result },
      { role: 'assistant', text: 'Not a valid shell command', command_executed: null },
    ]);
    expect(fromStoredMessages(JSON.parse(JSON.stringify(stored)))).toEqual([
      { role: 'assistant', text: 'hi' },
      { role: 'user', text: 'see file.txt' },
      { role: 'assistant', text: 'Ran it', commandExecuted: 'ls', commandResult: result },
      { role: 'assistant', text: 'Not a valid shell command' },
    ]);
  });

  it('read any role other than "user" as the assistant, and a missing list as empty', () => {
    expect(fromStoredMessages([{ role: 'tool', text: 'x' }, { role: 'system', text: 'y' }]).map((m) => m.role)).toEqual([
      'assistant',
      'assistant',
    ]);
    expect(fromStoredMessages(undefined)).toEqual([]);
  });
});

describe('session list', () => {
  const s = (id: string, updated_at: number) => ({ id, title: id, updated_at, preview: '' });

  it.each([
    ['replaces the saved entry and sorts newest first', [s('a', 5), s('b', 9), s('c', 1)], s('c', 10), ['c', 'b', 'a']],
    ['puts the saved session first among equal times', [s('a', 5), s('b', 5)], s('b', 5), ['b', 'a']],
    ['adds a session it did not know', [s('a', 5)], s('n', 3), ['a', 'n']],
  ])('%s', (_, list, saved, order) => {
    expect(mergeSummary(list, saved).map((x) => x.id)).toEqual(order);
  });

  // Times in local time: [year, month (0-based), day, hour, minute].
  const local = (t: number[]) => new Date(t[0], t[1], t[2], t[3], t[4]);
  it.each([
    [[2026, 2, 4, 21, 5], [2026, 2, 4, 23, 59], '9:05 PM'],
    [[2026, 2, 4, 9, 5], [2026, 2, 4, 10, 0], '9:05 AM'],
    [[2026, 2, 3, 21, 5], [2026, 2, 4, 8, 0], 'Mar 3'],
    [[2025, 2, 4, 21, 5], [2026, 2, 4, 21, 5], 'Mar 4'],
  ])('a session updated at %j, seen at %j, reads %s', (updated, now, label) => {
    expect(timeLabel(local(updated).getTime() / 1000, local(now), 'en-US')).toBe(label);
  });
});
