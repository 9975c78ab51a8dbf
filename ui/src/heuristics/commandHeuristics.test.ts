import { describe, expect, it } from 'vitest';
import fixtureText from '../../../tests/fixtures/command_heuristics.json?raw';
import {
  TERMINAL_PROMPT,
  detectDirectCommand,
  extractCommands,
  hasRunIntent,
  hasValidFirstToken,
  invalidTaggedCommands,
  isValidShellCommand,
  joinCommandBlock,
  looksLikeProse,
  stripCommandMarkup,
} from './commandHeuristics';

interface FixtureCase {
  text?: string;
  parts?: [string, number][];
  valid: boolean;
}
// The same table is read by the native check's tests.
const fixture = JSON.parse(fixtureText) as { cases: FixtureCase[] };
const caseText = (c: FixtureCase) => c.text ?? (c.parts ?? []).map(([p, n]) => p.repeat(n)).join('');

describe('isValidShellCommand', () => {
  it.each(fixture.cases.map((c) => [JSON.stringify(caseText(c)).slice(0, 60), caseText(c), c.valid] as const))(
    'shared table: %s',
    (_, text, valid) => {
      expect(isValidShellCommand(text)).toBe(valid);
    },
  );

  // Where the page's test is stricter or counts differently than the native check.
  it.each([
    ['a blank line', 'echo a\n\necho -n b', false],
    ['a blank line written with carriage returns', 'echo a\r\n\r\necho -n b', true],
    ['printf with %s', "printf '%s' x", false],
    ['a trailing "2>/dev/null || true;"', 'foo 2>/dev/null || true;  ', false],
    ['1005 UTF-16 units of 2005 UTF-8 bytes', 'echo ' + 'é'.repeat(1000), true],
  ])('%s', (_, text, valid) => {
    expect(isValidShellCommand(text)).toBe(valid);
  });
});

describe('prose and first token', () => {
  it.each([
    ['please list my files', true],
    ['Xpleasey', true],
    ['check the logs', true],
    ['find . -name x', false],
    ['show me the files now', true],
    ['show me files', false],
    ['git commit -m fix the build', false],
    ['ls', false],
    ['', false],
  ])('looksLikeProse(%j) is %s', (text, prose) => {
    expect(looksLikeProse(text)).toBe(prose);
  });

  it.each([
    ['ls -la', true],
    ['  ~/x.sh a', true],
    ['', false],
    ['ls:', false],
    ['a'.repeat(128), true],
    ['a'.repeat(129), false],
  ])('hasValidFirstToken(%j) is %s', (text, ok) => {
    expect(hasValidFirstToken(text)).toBe(ok);
  });
});

describe('run intent and direct commands', () => {
  it.each([
    ['$ ls', true],
    ['please install node', true],
    ['Run it', true],
    ['use the command line', true],
    ['brew   install wget', true],
    ['execution plan', false],
    ['runner', false],
    ['', false],
    ['   ', false],
  ])('hasRunIntent(%j) is %s', (text, intent) => {
    expect(hasRunIntent(text)).toBe(intent);
  });

  it.each([
    ['$ ls -la', 'ls -la'],
    ['  $   ls -la  ', 'ls -la'],
    ['$ please help', null],
    ['$ \tls', 'ls'],
    ['run npm test', 'npm test'],
    ['RUN   npm test', 'npm test'],
    ['`ls -la`', 'ls -la'],
    ["'ls -la'", "ls -la'"],
    ['hello there', 'hello there'],
    ['what is 2+2?', null],
    ['cd C:\\Users', null],
    ['please list my files', null],
    ['ls | grep x > out.txt', 'ls | grep x > out.txt'],
  ])('detectDirectCommand(%j) is %j', (text, command) => {
    expect(detectDirectCommand(text)).toBe(command);
  });
});

describe('tag protocol', () => {
  it.each([
    ['# install\nnpm install\n\nnpm test', 'npm install && npm test'],
    ['  ls -la  \r\n', 'ls -la'],
    ['# only a comment\n  \n', null],
    ['', null],
    ['check if brew is installed', null],
  ])('joinCommandBlock(%j) is %j', (block, command) => {
    expect(joinCommandBlock(block)).toBe(command);
  });

  const tag = (s: string) => `<tarnel-run>${s}</tarnel-run>`;
  const fence = (s: string, lang = 'bash') => '```' + lang + '\n' + s + '\n```';

  it.each([
    ['a bash fence without intent', `Try this:\n${fence('ls -la')}`, false, []],
    ['a bash fence with intent', `Try this:\n${fence('ls -la')}`, true, ['ls -la']],
    ['a fence of another language', fence('ls -la', 'python'), true, []],
    ['a fence without a language', '```\nls -la\n```', true, []],
    ['a console fence with a space before the line feed', '```console  \nnpm test\n```', true, ['npm test']],
    ['a tag and a fence, tag first', `${fence('npm test')} then ${tag('ls')}`, false, ['ls', 'npm test']],
    ['the same command tagged twice', `${tag('ls')} ${tag(' ls ')}`, false, ['ls']],
    ['six tags', [1, 2, 3, 4, 5, 6].map((i) => tag(`echo -n ${i}`)).join(' '), false, [1, 2, 3, 4, 5].map((i) => `echo -n ${i}`)],
    ['tags in any case, over lines', '<TARNEL-RUN>\n# build\nmake\nmake -j2 test\n</Tarnel-Run>', false, ['make && make -j2 test']],
    ['a prose tag', tag('check if brew is installed'), true, []],
    ['an unclosed tag', '<tarnel-run>ls -la', true, []],
  ])('extractCommands: %s', (_, reply, intent, commands) => {
    expect(extractCommands(reply, intent)).toEqual(commands);
  });

  it('gives the same answers when called again (no state between calls)', () => {
    const reply = `${tag('ls')} ${tag('pwd')}`;
    expect(extractCommands(reply, false)).toEqual(['ls', 'pwd']);
    expect(extractCommands(reply, false)).toEqual(['ls', 'pwd']);
    expect(stripCommandMarkup(reply)).toBe('');
    expect(stripCommandMarkup(reply)).toBe('');
  });

  it.each([
    ['a prose tag', tag('check if brew is installed'), ['check if brew is installed']],
    ['an empty tag', `${tag('   ')} ${tag('ls')}`, []],
    ['a comment and a command (raw text tested)', tag('# list\nls'), ['# list\nls']],
    ['repeats kept, reply order', `${tag('please go')} ${tag('ls')} ${tag('please go')}`, ['please go', 'please go']],
  ])('invalidTaggedCommands: %s', (_, reply, texts) => {
    expect(invalidTaggedCommands(reply)).toEqual(texts);
  });

  it.each([
    ['only a tag', tag('ls -la'), ''],
    ['upper-case tag names', 'Hi <TARNEL-RUN>ls</TARNEL-RUN> there', 'Hi  there'],
    ['a fence, run or not', `Look:\n${fence('ls')}\nDone.`, 'Look:\n\nDone.'],
    ['many line feeds', `A\n\n${tag('ls')}\n\n\n\nB`, 'A\n\nB'],
    ['a python fence stays', fence('print(1)', 'python'), fence('print(1)', 'python')],
  ])('stripCommandMarkup: %s', (_, reply, shown) => {
    expect(stripCommandMarkup(reply)).toBe(shown);
  });

  it('tells the model about the tag in twelve lines', () => {
    const lines = TERMINAL_PROMPT.split('\n');
    expect(lines).toHaveLength(12);
    expect(lines[0]).toBe('## Terminal execution (important)');
    expect(lines[11]).toBe('- Install package: <tarnel-run>brew install wget</tarnel-run>');
  });
});
