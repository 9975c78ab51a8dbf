/*
 * Reads and edits UTF-8 text one character at a time. seq_len checks and decodes a single
 * sequence. next_char, the lossy copy, the trims, the splitter and the counters all step through
 * strings with it. Wherever a broken sequence is kept or counted, it becomes one U+FFFD character
 * that covers its longest valid prefix. White space means the Unicode White_Space property as ICU
 * reports it, and to_lower follows ICU root-locale rules. ascii_lower changes only A to Z.
 */
#include "common/text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

namespace tarnel::text {

// Code points are not range-checked. For example, U+00E9 becomes 0xC3 0xA9, from 0xC0|(0xE9>>6)
// and 0x80|(0xE9&0x3F).
void append_utf8(std::string& s, char32_t cp) {
  if (cp < 0x80) {
    s.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    s.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid sequence starting at i, or 0 when the bytes there are
// not a well-formed character. `valid_prefix` receives how many bytes form a
// maximal valid prefix of a broken sequence (at least 1).
static std::size_t seq_len(std::string_view s, std::size_t i, std::size_t& valid_prefix, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  valid_prefix = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int extra;
  unsigned char lo = 0x80, hi = 0xBF;
  // Leads 0xC0 and 0xC1 are excluded because they could only encode overlong forms of ASCII. Lone
  // continuation bytes and leads from 0xF5 up fall to the else branch.
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    extra = 2;
    cp = c & 0x0F;
    // The narrowed second-byte range rejects overlong three-byte forms, and 0xED's cap excludes
    // surrogates U+D800 to U+DFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    extra = 3;
    cp = c & 0x07;
    // The same idea applies to four-byte forms: 0xF0 rejects overlong forms, and 0xF4's cap keeps
    // code points at or below U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k <= extra; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    cp = (cp << 6) | (d & 0x3F);
    // For example, bytes E2 82 41 fail at the third byte with valid_prefix 2, so next_char skips
    // E2 82 and then reads 'A' normally.
    valid_prefix = k + 1;
  }
  return static_cast<std::size_t>(extra + 1);
}

char32_t next_char(std::string_view s, std::size_t& i) {
  std::size_t prefix;
  char32_t cp;
  std::size_t n = seq_len(s, i, prefix, cp);
  if (n == 0) {
    // Skipping the valid prefix instead of the whole claimed length keeps a good byte after a
    // truncated sequence from being swallowed.
    i += prefix;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

std::size_t utf8_char_length(std::string_view s, std::size_t i) {
  std::size_t prefix;
  char32_t cp;
  return seq_len(s, i, prefix, cp);
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0, prefix;
  char32_t cp;
  while (i < s.size()) {
    std::size_t n = seq_len(s, i, prefix, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string from_utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, prefix;
  char32_t cp;
  while (i < s.size()) {
    std::size_t n = seq_len(s, i, prefix, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += prefix;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

std::string trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    char32_t cp = next_char(s, j);
    if (!is_white_space(cp)) break;
    i = j;
  }
  return std::string(s.substr(i));
}

std::string trim_end(std::string_view s) {
  // Walk forward, remembering the end of the last non-space character.
  std::size_t i = 0, end = 0;
  while (i < s.size()) {
    char32_t cp = next_char(s, i);
    // Invalid bytes decode to U+FFFD, which is not white space, so trailing broken bytes are kept.
    if (!is_white_space(cp)) end = i;
  }
  return std::string(s.substr(0, end));
}

std::string trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size())
    if (!is_white_space(next_char(s, i))) return false;
  return true;
}

std::vector<std::string> split_white_space(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    // The start byte is recorded before next_char advances i, so each word begins at its first
    // character.
    std::size_t at = i;
    char32_t cp = next_char(s, i);
    if (is_white_space(cp)) {
      if (start != std::string_view::npos) {
        out.emplace_back(s.substr(start, at - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale applies no language-specific rules, so, for example, 'I' always lowers to 'i'.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) {
    next_char(s, i);
    ++n;
  }
  return n;
}

std::size_t utf16_length(std::string_view s) {
  std::size_t i = 0, n = 0;
  while (i < s.size()) n += next_char(s, i) >= 0x10000 ? 2 : 1;
  return n;
}

std::string take_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, k = 0;
  while (i < s.size() && k < n) {
    next_char(s, i);
    ++k;
  }
  return std::string(s.substr(0, i));
}

std::string_view cut_bytes_at_char(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// substr clamps to the string's length, so a prefix longer than s compares unequal instead of
// throwing.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

}  // namespace tarnel::text
