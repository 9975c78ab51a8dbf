// The prompts offered as chips on the welcome screen.
export const SUGGESTION_PROMPTS: readonly string[] = [
  "Summarize what I'm working on",
  'Help me automate a small task',
  'Explain this in simpler terms',
  'Draft a quick reply from my clipboard',
  "What's my active window about?",
  'Suggest a shell command for this job',
  'Turn this note into action items',
  'Plan my next three steps',
  'Debug why my script failed',
  'Write a one-liner for this repetitive task',
  'Compare these two approaches',
  'Polish this message before I send it',
  'Extract todos from this paragraph',
  'Explain this error message in plain English',
  'Brainstorm names for my new project',
  'What should I focus on right now?',
  'Help me learn this concept fast',
  'Organize my messy folder structure',
  "Walk me through a tool I've never used",
  'Start an adventure from my clipboard',
];

export const SUGGESTION_COUNT = 3;

/**
 * Shuffles a copy of the prompts (Fisher-Yates, from the last index down to 1)
 * and keeps the first three. `random` gives a number in [0, 1).
 */
export function drawSuggestions(
  prompts: readonly string[] = SUGGESTION_PROMPTS,
  random: () => number = Math.random,
): string[] {
  const copy = [...prompts];
  for (let i = copy.length - 1; i >= 1; i--) {
    const j = Math.floor(random() * (i + 1));
    [copy[i], copy[j]] = [copy[j], copy[i]];
  }
  return copy.slice(0, SUGGESTION_COUNT);
}
