#pragma once
// Unicode text helpers. Texts are UTF-8 std::strings; "white space" is the
// Unicode White_Space property.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::text {

bool is_white_space(char32_t cp);
// Removes Unicode white space at both ends.
std::string trim(std::string_view s);
std::string trim_start(std::string_view s);
std::string trim_end(std::string_view s);
// Empty after trimming.
bool is_blank(std::string_view s);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string> split_white_space(std::string_view s);
// Full Unicode lower-casing (root locale), e.g. "İ" becomes "i̇".
std::string to_lower(std::string_view s);
// ASCII-only lower-casing.
std::string ascii_lower(std::string_view s);
// Number of code points (invalid bytes count one each).
std::size_t count_chars(std::string_view s);
// Number of UTF-16 code units.
std::size_t utf16_length(std::string_view s);
// The first n code points.
std::string take_chars(std::string_view s, std::size_t n);
// The longest prefix of at most max_bytes bytes that ends on a character boundary.
std::string_view cut_bytes_at_char(std::string_view s, std::size_t max_bytes);
bool is_valid_utf8(std::string_view s);
// Length of the well-formed character starting at byte i, or 0 when the bytes
// there are not one.
std::size_t utf8_char_length(std::string_view s, std::size_t i);
// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with U+FFFD.
std::string from_utf8_lossy(std::string_view bytes);
// Decodes one code point at i (advancing i); invalid bytes give U+FFFD and advance by one.
char32_t next_char(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);
// Removes every '/' at the end.
std::string strip_trailing_slashes(std::string_view s);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace tarnel::text
