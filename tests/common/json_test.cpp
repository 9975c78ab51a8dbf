/*
 * Tests the strict JSON layer: parse_strict's refusals with their exact texts and positions, its
 * nesting limit, numbers keeping a signed, unsigned or float kind, string escape decoding,
 * RecordReader's per-field errors with positions, the typed as_* converters, and the pretty and
 * compact writers. OJson keeps keys in the order they were inserted, as the writer test shows with
 * "b" printed before "a".
 */
#include <gtest/gtest.h>

#include "common/json.hpp"

using namespace tarnel::json;

TEST(StrictJson, RefusesWhatALenientReaderAccepts) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\n\"a\": tru}", "expected ident at line 2 column 9"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().text(), c.error) << c.input;
  }
}

TEST(StrictJson, NestingDepthIsLimited) {
  // 200 levels are refused while 100 parse, so the limit lies between the two.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = parse_strict(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(parse_strict(ok));
}

TEST(StrictJson, NumbersKeepTheirKind) {
  // 18446744073709551616 is one past UINT64_MAX, so it falls back to a float instead of failing;
  // 1e3 is a float even though its value is whole.
  auto r = parse_strict(R"([0, -5, 18446744073709551615, 1.5, 1e3, 18446744073709551616])");
  ASSERT_TRUE(r);
  const auto& v = r->value;
  EXPECT_TRUE(v[0].is_number_unsigned());
  EXPECT_TRUE(v[1].is_number_integer());
  EXPECT_EQ(v[2].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_TRUE(v[3].is_number_float());
  EXPECT_TRUE(v[4].is_number_float());
  EXPECT_TRUE(v[5].is_number_float());
}

TEST(StrictJson, StringsDecodeEscapesAndSurrogates) {
  auto r = parse_strict(R"(["\u00e9\ud83e\udd99\n", "ü"])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value[0].get<std::string>(), "\xC3\xA9\xF0\x9F\xA6\x99\n");
  // A lone low surrogate escape is refused, and so are bytes that are not valid UTF-8.
  EXPECT_FALSE(parse_strict(R"("\udd99")"));
  EXPECT_FALSE(parse_strict("\"\xC3\x28\""));
}

TEST(RecordReader, ReportsFieldsWithPositions) {
  auto doc = parse_strict("{\n  \"a\": \"x\",\n  \"a\": \"y\",\n  \"n\": -1\n}");
  ASSERT_TRUE(doc);
  RecordReader r(doc->value, "struct T", &*doc);
  auto a = r.req_string("a");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "duplicate field `a` at line 3 column 10");
  auto n = r.req_u64("n");
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), "invalid value: integer `-1`, expected u64 at line 5 column 1");
  auto m = r.req_string("missing");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "missing field `missing` at line 5 column 1");
  // An absent optional key succeeds with an empty value rather than an error.
  auto o = r.opt_string("absent");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->has_value());
}

TEST(TypedValues, MismatchTexts) {
  EXPECT_EQ(as_u64(Json(1.5)).error(), "invalid type: floating point `1.5`, expected u64");
  // as_u32 accepts non-negative values held in either signed or unsigned form, and refuses 2^32 in
  // both forms.
  EXPECT_EQ(as_u32(Json(int64_t{-5})).error(), "invalid value: integer `-5`, expected u32");
  EXPECT_EQ(as_u32(Json(uint64_t{1} << 32)).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(as_u32(Json(int64_t{7})).value(), 7u);  // non-negative in signed form
  EXPECT_EQ(as_u64(Json(15)).value(), 15u);
  EXPECT_EQ(as_u32(Json(int64_t{1} << 32)).error(), "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(as_i32(Json(int64_t{-2147483648LL})).value(), INT32_MIN);
  EXPECT_EQ(as_string(Json(nullptr)).error(), "invalid type: null, expected a string");
  EXPECT_EQ(as_bool(Json("x")).error(), "invalid type: string \"x\", expected a boolean");
  EXPECT_EQ(as_strings(Json::array({"a", 1})).error(), "invalid type: integer `1`, expected a string");
}

TEST(JsonWriters, PrettyAndCompactForms) {
  OJson v = OJson::object();
  v["b"] = "é\u0001\"";
  v["a"] = OJson::array();
  v["c"] = OJson::array({1});
  EXPECT_EQ(dump_compact(v), "{\"b\":\"é\\u0001\\\"\",\"a\":[],\"c\":[1]}");
  EXPECT_EQ(dump_pretty(v), "{\n  \"b\": \"é\\u0001\\\"\",\n  \"a\": [],\n  \"c\": [\n    1\n  ]\n}");
  // Invalid UTF-8 never throws.
  EXPECT_NO_THROW(dump_compact(Json(std::string("\xFF"))));
}
