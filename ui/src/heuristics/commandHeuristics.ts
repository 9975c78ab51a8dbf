// Pure text tests that tell a one-line shell command from English prose, find
// the commands a local model asked for in its reply, and strip that markup
// from the text shown to the user. Lengths are UTF-16 code units.
//
// The global patterns below are only ever used with matchAll and replace,
// which do not carry a lastIndex from one call to the next.

export const COMMAND_TAG_PATTERN = /<tarnel-run>([\s\S]*?)<\/tarnel-run>/gi;
export const SHELL_FENCE_PATTERN = /```(?:bash|sh|zsh|shell|console)\s*\n([\s\S]*?)```/gi;
export const RUN_INTENT_PATTERN =
  /\b(run|execute|exec|install|uninstall|brew\s+install|npm\s+i|npm\s+install|pip\s+install|cargo\s+install|terminal|shell|command line|cli|check if|verify|homebrew)\b/i;
export const DIRECT_COMMAND_PATTERN = /^(?:run\s+)?[`']?([a-zA-Z0-9_./\\=\-\s|&><'"$]+)[`']?\s*$/i;
export const RUNNER_MARKER_PATTERN = /__tarnel|__TARNEL|printf\s+'%s|2>\/dev\/null\s*\|\|\s*true;\s*$/;

export const PROSE_PHRASES = [
  'try to',
  'install it again',
  'please',
  'could you',
  'would you',
  'let me',
  'make sure',
  'check if',
  'is installed',
  'are installed',
  'not installed',
  'run the',
  'you can',
  'you should',
  'want to',
  'need to',
  'whether',
  'installed or not',
  'homebrew is',
] as const;
export const PROSE_FIRST_WORDS = ['try', 'please', 'could', 'would', 'check', 'verify', 'see', 'find', 'tell', 'help', 'ensure', 'make'] as const;
export const PROSE_SECOND_WORDS = ['to', 'if', 'the', 'that', 'whether', 'out', 'it', 'me', 'sure'] as const;

export const MAX_COMMAND_LENGTH = 2000;
export const MAX_FIRST_TOKEN_LENGTH = 128;
export const MAX_EXTRACTED_COMMANDS = 5;

const MARKER_PREFIX = '__tarnel';
const FIRST_TOKEN = /^[A-Za-z0-9@$~./\\_-]+$/;
const COMMAND_LIKE_CHAR = /[|&;$`<>=\\/-]/;
const ASCII_WORD = /^[A-Za-z]+$/;

export const TERMINAL_PROMPT = [
  '## Terminal execution (important)',
  "You have a real shell on the user's machine via the app — not a simulated terminal.",
  'When you need to run a command:',
  '1. Put ONLY a valid one-line shell command inside: <tarnel-run>command -v brew</tarnel-run>',
  '2. NEVER put English inside the tag (wrong: <tarnel-run>check if brew is installed</tarnel-run>).',
  '3. Use concrete CLI: command -v brew, brew --version, brew install foo, npm install, cd path, etc.',
  '4. Do NOT use markdown code fences for commands you want executed.',
  '5. Do NOT claim success until the app returns state, exit_code, and terminal output.',
  '6. If state is stalled, the command may need a password — ask the user.',
  'Examples:',
  '- Check Homebrew: <tarnel-run>command -v brew</tarnel-run>',
  '- Install package: <tarnel-run>brew install wget</tarnel-run>',
].join('\n');

/** The pieces of the trimmed text between runs of white space. */
function words(text: string): string[] {
  const t = text.trim();
  return t === '' ? [] : t.split(/\s+/);
}

/** True when the text reads as English rather than as a command. */
export function looksLikeProse(text: string): boolean {
  const lower = text.toLowerCase();
  if (PROSE_PHRASES.some((p) => lower.includes(p)) || lower.includes(MARKER_PREFIX)) return true;
  const w = words(text);
  if (w.length < 2) return false;
  const first = w[0].toLowerCase();
  const second = w[1].toLowerCase();
  if ((PROSE_FIRST_WORDS as readonly string[]).includes(first) && (PROSE_SECOND_WORDS as readonly string[]).includes(second)) {
    return true;
  }
  return w.length >= 4 && !COMMAND_LIKE_CHAR.test(text) && w.filter((x) => ASCII_WORD.test(x)).length >= 4;
}

/** True when the first word is 1 to 128 characters, all of them allowed at the start of a command. */
export function hasValidFirstToken(text: string): boolean {
  const first = words(text)[0] ?? '';
  return first !== '' && first.length <= MAX_FIRST_TOKEN_LENGTH && FIRST_TOKEN.test(first);
}

/** True when the text may be run as one shell command. */
export function isValidShellCommand(text: string): boolean {
  const t = text.trim();
  if (t === '' || t.length > MAX_COMMAND_LENGTH) return false;
  if (t.includes('\n\n') || RUNNER_MARKER_PATTERN.test(t) || looksLikeProse(t)) return false;
  return hasValidFirstToken(t);
}

/** True when the user's text asks for something to be run. */
export function hasRunIntent(text: string): boolean {
  const t = text.trim();
  if (t === '') return false;
  return RUN_INTENT_PATTERN.test(t) || t.startsWith('$ ');
}

/** The command, when the user's whole text is itself a command; else null. */
export function detectDirectCommand(text: string): string | null {
  const t = text.trim();
  if (t.startsWith('$ ')) {
    const rest = t.slice(2).trim();
    return isValidShellCommand(rest) ? rest : null;
  }
  const m = DIRECT_COMMAND_PATTERN.exec(t);
  const captured = m?.[1];
  if (!captured || !isValidShellCommand(captured)) return null;
  return captured.trim();
}

/** The lines of one tag or fence joined into one command with " && ", or null. */
export function joinCommandBlock(block: string): string | null {
  const lines = block
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'));
  if (lines.length === 0) return null;
  const joined = lines.join(' && ').trim();
  return isValidShellCommand(joined) ? joined : null;
}

/** The tagged texts of a reply that are not commands, in reply order. */
export function invalidTaggedCommands(reply: string): string[] {
  const out: string[] = [];
  for (const m of reply.matchAll(COMMAND_TAG_PATTERN)) {
    const raw = m[1].trim();
    if (raw !== '' && !isValidShellCommand(raw)) out.push(raw);
  }
  return out;
}

/**
 * The commands a reply asks for: tagged ones first, then, when the user showed
 * intent or a tag gave a command, those in shell fences. No repeats, at most 5.
 */
export function extractCommands(reply: string, intent: boolean): string[] {
  const result: string[] = [];
  const seen = new Set<string>();
  const take = (block: string) => {
    const cmd = joinCommandBlock(block);
    if (cmd !== null && !seen.has(cmd)) {
      seen.add(cmd);
      result.push(cmd);
    }
  };
  for (const m of reply.matchAll(COMMAND_TAG_PATTERN)) take(m[1]);
  if (intent || result.length > 0) {
    for (const m of reply.matchAll(SHELL_FENCE_PATTERN)) take(m[1]);
  }
  return result.slice(0, MAX_EXTRACTED_COMMANDS);
}

/** The reply without command tags and shell fences. */
export function stripCommandMarkup(reply: string): string {
  return reply
    .replace(COMMAND_TAG_PATTERN, '')
    .replace(SHELL_FENCE_PATTERN, '')
    .trim()
    .replace(/\n{3,}/g, '\n\n');
}
