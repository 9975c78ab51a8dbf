/*
 * Checks the Unicode-aware text helpers: trimming and splitting on White_Space, full lower-casing,
 * counting code points and UTF-16 units, lossy UTF-8 decoding and trailing-slash stripping.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"

using namespace tarnel::text;

TEST(Text, TrimUsesUnicodeWhiteSpace) {
  EXPECT_EQ(trim("\u00a0\u3000 x y\t\n\u2029"), "x y");
  EXPECT_EQ(trim("\u200b x"), "\u200b x");  // zero-width space is not White_Space
  EXPECT_TRUE(is_blank(" \u00a0\r\n"));
  EXPECT_FALSE(is_blank(" a "));
  EXPECT_EQ(split_white_space("  a\u00a0b \n c "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Text, FullLowerCasing) {
  // Full lower-casing turns U+0130 into two code points, "i" plus a combining dot above, so the
  // result is one code point longer than the input.
  EXPECT_EQ(to_lower("ÄB\u0130"), "äbi\u0307");
  // ascii_lower changes only A–Z, so "Ä" keeps its case.
  EXPECT_EQ(ascii_lower("ÄB"), "Äb");
}

TEST(Text, CodePointsAndUtf16) {
  std::string s = "a\U0001F999é";
  EXPECT_EQ(count_chars(s), 3u);
  // The emoji lies outside the BMP and needs a surrogate pair, so three code points make 1 + 2 + 1
  // = 4 UTF-16 units.
  EXPECT_EQ(utf16_length(s), 4u);
  EXPECT_EQ(take_chars(s, 2), "a\U0001F999");
  // Byte 3 falls inside the four-byte emoji (bytes 1–4), so the cut backs off to the last whole
  // character and leaves only "a".
  EXPECT_EQ(cut_bytes_at_char(s, 3), "a");
}

TEST(Text, LossyDecodingReplacesEachMaximalInvalidSubpart) {
  // Unicode's recommended practice: F0 9F 80 is one truncated sequence (one
  // replacement); C0 and 80 are each invalid on their own.
  EXPECT_EQ(from_utf8_lossy("a\xF0\x9F\x80" "b"), "a\uFFFDb");
  EXPECT_EQ(from_utf8_lossy("\xC0\x80"), "\uFFFD\uFFFD");
  // ED A0 80 would encode a surrogate, which UTF-8 forbids, so no prefix of it is valid and each
  // of the three bytes gets its own replacement.
  EXPECT_EQ(from_utf8_lossy("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_TRUE(is_valid_utf8("ok é"));
}

TEST(Text, TrailingSlashes) {
  EXPECT_EQ(strip_trailing_slashes("http://x//"), "http://x");
  // Only forward slashes are stripped; a trailing backslash stays.
  EXPECT_EQ(strip_trailing_slashes("a\\"), "a\\");
}
