/*
 * Judges by form alone whether text reads as one shell command line rather than a sentence.
 * is_plausible_shell_command trims the text and runs a fixed series of rejections: length, then
 * prose phrases and the marker prefix in the lower-cased text, then an opening word followed by a
 * linking word, then a run of four or more letter-only words with no command-like character.
 * Whatever survives must start with a word made only of allowed characters.
 */
#include "agent/command_check.hpp"

#include <array>

#include "common/text.hpp"

namespace tarnel::agent {

namespace {

constexpr std::size_t kMaxCommandBytes = 2000;
constexpr std::size_t kMaxFirstWordBytes = 128;

// Matched as substrings anywhere in the lower-cased text, not as whole words, so "displeased"
// contains "please" and is rejected.
constexpr std::array<std::string_view, 19> kProsePhrases = {
    "try to",     "install it again", "please",  "could you", "would you",        "let me",     "make sure",
    "check if",   "is installed",     "are installed", "not installed", "run the", "you can", "you should",
    "want to",    "need to",          "whether", "installed or not", "homebrew is"};

constexpr std::string_view kMarkerPrefix = "__tarnel";

constexpr std::array<std::string_view, 12> kOpeningWords = {"try",   "see",   "find",  "tell",   "help",   "make",
                                                            "could", "would", "check", "please", "verify", "ensure"};
constexpr std::array<std::string_view, 9> kLinkingWords = {"to", "if", "it", "me", "the", "out", "that", "sure", "whether"};

// One of these characters anywhere exempts the text from the four-word test: "git commit -m fix"
// has '-' and passes, while "show me all files" has none and is rejected.
constexpr std::string_view kCommandLikeChars = "$&;<=>\\`|/-";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view w) {
  for (auto x : list)
    if (x == w) return true;
  return false;
}

bool is_ascii_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool allowed_in_first_word(unsigned char c) {
  if (is_ascii_letter(c) || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '$': case '-': case '.': case '/': case '@': case '\\': case '_': case '~': return true;
    default: return false;
  }
}

}  // namespace

std::size_t count_alpha_words(const std::vector<std::string>& words) {
  std::size_t n = 0;
  for (const auto& w : words) {
    bool all = !w.empty();
    for (unsigned char c : w) all = all && is_ascii_letter(c);
    if (all) ++n;
  }
  return n;
}

bool is_plausible_shell_command(std::string_view input) {
  const std::string trimmed = text::trim(input);
  if (trimmed.empty() || trimmed.size() > kMaxCommandBytes) return false;

  const std::string lower = text::to_lower(trimmed);
  for (auto phrase : kProsePhrases)
    if (lower.find(phrase) != std::string::npos) return false;
  if (lower.find(kMarkerPrefix) != std::string::npos) return false;

  const std::vector<std::string> words = text::split_white_space(trimmed);
  if (words.size() >= 2) {
    if (contains(kOpeningWords, text::ascii_lower(words[0])) && contains(kLinkingWords, text::ascii_lower(words[1])))
      return false;
  }
  if (words.size() >= 4 && trimmed.find_first_of(kCommandLikeChars) == std::string::npos &&
      count_alpha_words(words) >= 4)
    return false;

  if (words.empty()) return false;
  const std::string& first = words[0];
  if (first.empty() || first.size() > kMaxFirstWordBytes) return false;
  // Every byte of the first word must be a letter, a digit or one of the allowed marks, so
  // "./build.sh" passes but "Hello," fails on the comma.
  for (unsigned char c : first)
    if (!allowed_in_first_word(c)) return false;
  return true;
}

}  // namespace tarnel::agent
