import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../shell', () => ({ invoke: (...a: unknown[]) => invoke(...a) }));
const { errorDisplayText, logAgentError, parseBackendError } = await import('./backendErrors');

const refusal = JSON.stringify({
  code: 'shell_validation',
  message: 'Not a valid shell command: "check if brew is installed"',
  detail: 'Use a real CLI line, not English prose (e.g. command -v brew).',
  hint: 'Pass a single concrete command.',
  retryable: false,
});

describe('parseBackendError and errorDisplayText', () => {
  it.each([
    ['a refusal with leading spaces', `  \n${refusal}`, 'shell_validation', 'Not a valid shell command: "check if brew is installed"'],
    ['the same inside an error object', new Error(refusal), 'shell_validation', 'Not a valid shell command: "check if brew is installed"'],
    ['a code and a message only', '{"code":"llm","message":"Model down"}', 'llm', 'Model down'],
    ['not JSON', '{oops', null, 'Execution failed: {oops'],
    ['a numeric code', '{"code":5,"message":"x"}', null, 'Execution failed: {"code":5,"message":"x"}'],
    ['no message', '{"code":"fs"}', null, 'Execution failed: {"code":"fs"}'],
    ['an array', '[{"code":"fs","message":"m"}]', null, 'Execution failed: [{"code":"fs","message":"m"}]'],
    ['a plain text', 'Chat session not found: x', null, 'Execution failed: Chat session not found: x'],
    ['an empty text', '', null, 'Execution failed: '],
    [
      'an error object with a plain message',
      new Error('Command blocked by user in Vara Zodi review.'),
      null,
      'Execution failed: Command blocked by user in Vara Zodi review.',
    ],
    ['a number', 42, null, 'Execution failed: 42'],
    ['null', null, null, 'Execution failed: null'],
  ])('%s', (_, error, code, shown) => {
    expect(parseBackendError(error)?.code ?? null).toBe(code);
    expect(errorDisplayText(error)).toBe(shown);
  });

  it('keeps the payload as it came', () => {
    expect(parseBackendError(refusal)).toEqual(JSON.parse(refusal));
  });
});

describe('logAgentError', () => {
  let store: Map<string, string>;
  beforeEach(() => {
    store = new Map();
    vi.stubGlobal('localStorage', {
      getItem: (k: string) => store.get(k) ?? null,
      setItem: (k: string, v: string) => void store.set(k, v),
    });
    invoke.mockReset();
    invoke.mockResolvedValue(null);
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['switch off', null, refusal, false],
    ['switch "True"', 'True', refusal, false],
    ['switch "true", plain text', 'true', 'disk full', false],
    ['switch "true", plain error object', 'true', new Error('Command blocked by user in Vara Zodi review.'), false],
    ['switch "true", structured', 'true', refusal, true],
  ])('%s', async (_, flag, error, logged) => {
    if (flag !== null) store.set('brask_error_log', flag);
    await logAgentError(error, 'shell');
    expect(invoke.mock.calls.length).toBe(logged ? 1 : 0);
  });

  it('writes code, message, detail (null when absent) and source', async () => {
    store.set('brask_error_log', 'true');
    await logAgentError(refusal, 'direct_command');
    await logAgentError('{"code":"llm","message":"Model down"}', 'chat');
    expect(invoke.mock.calls).toEqual([
      [
        'append_error_log',
        {
          code: 'shell_validation',
          message: 'Not a valid shell command: "check if brew is installed"',
          detail: 'Use a real CLI line, not English prose (e.g. command -v brew).',
          source: 'direct_command',
        },
      ],
      ['append_error_log', { code: 'llm', message: 'Model down', detail: null, source: 'chat' }],
    ]);
  });

  it('swallows a failing log call', async () => {
    store.set('brask_error_log', 'true');
    invoke.mockRejectedValue('no log');
    await expect(logAgentError(refusal, 'chat')).resolves.toBeUndefined();
  });
});
