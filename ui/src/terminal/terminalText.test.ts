import { describe, expect, it } from 'vitest';
import { blockOutput, durationLabel, exitLabel, lastLine, replayAnnouncement, replayData, stateLook } from './terminalText';

describe('announcements', () => {
  it.each([
    ['the last non-empty line, trimmed', 'one\r\n  two  \n\n', 'two'],
    ['a line received only in part', 'done\nbuilding mod', 'building mod'],
    ['nothing but line breaks', '\n\r\n', ''],
    ['200 characters', 'x'.repeat(200), 'x'.repeat(119) + '…'],
    ['exactly 120 characters', 'y'.repeat(120), 'y'.repeat(120)],
  ])('lastLine: %s', (_, text, line) => {
    expect(lastLine(text)).toBe(line);
  });

  it.each([
    ['a\nb', 'a\r\nb\r\n', 'Command output loaded, 2 lines.'],
    ['a\n', 'a\r\n', 'Command output loaded, 1 line.'],
    ['a\r\n\r\nb\n', 'a\r\r\n\r\r\nb\r\n', 'Command output loaded, 2 lines.'],
  ])('replay of %j', (text, data, announced) => {
    expect(replayData(text)).toBe(data);
    expect(replayAnnouncement(text)).toBe(announced);
  });
});

describe('command block', () => {
  it.each([
    ['stderr of spaces falls back to stdout', 'done\n', '   \n', 'done'],
    ['stderr wins when it has text', 'out', ' err \n', 'err'],
    ['nothing at all', '', '', '(no output)'],
    ['white space only', ' \n ', '', '(no output)'],
  ])('output: %s', (_, stdout, stderr, shown) => {
    expect(blockOutput(stdout, stderr)).toBe(shown);
  });

  it.each([
    ['completed', true, 'Completed', 'success', 'circle-check'],
    ['completed', false, 'Completed', 'success', 'circle-x'],
    ['failed', false, 'Failed', 'failed', 'circle-x'],
    ['timeout', false, 'Timed out', 'warning', 'clock'],
    ['stalled', true, 'Stalled', 'warning', 'triangle-alert'],
    ['incomplete', true, 'Incomplete', 'failed', 'circle-check'],
    [undefined, true, '', 'success', 'circle-check'],
    [undefined, false, '', 'failed', 'circle-x'],
    ['weird', true, '', 'failed', 'circle-check'],
    ['toString', true, '', 'failed', 'circle-check'],
  ])('state %j with success %s', (state, success, label, blockClass, icon) => {
    expect(stateLook(state, success)).toEqual({ label, blockClass, icon });
  });

  it.each([
    [-1, null],
    [0, 'exit 0'],
    [127, 'exit 127'],
    [null, null],
    [undefined, null],
  ])('exit code %j', (code, label) => {
    expect(exitLabel(code)).toBe(label);
  });

  it.each([
    [0, null],
    [undefined, null],
    [40, '0.0s'],
    [1234, '1.2s'],
    [1999, '2.0s'],
  ])('duration %j ms', (ms, label) => {
    expect(durationLabel(ms)).toBe(label);
  });
});
