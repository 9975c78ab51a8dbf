#pragma once
// Strict JSON reading and the writers used for files and command results.
//
// The reader refuses what a lenient parser would accept: a byte-order mark,
// text after the top-level value, nesting deeper than a limit. It keeps, beside
// the value, where each object and list ends and which keys an object repeats,
// so record readers can report "missing field `x` at line L column C" and
// "duplicate field `x` ..." like a schema-driven reader would.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

namespace tarnel::json {

using Json = nlohmann::json;           // keys sorted
using OJson = nlohmann::ordered_json;  // keys in insertion order

struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct ParseError {
  std::string message;  // e.g. "trailing characters", "EOF while parsing a value"
  Pos pos;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

struct Document {
  Json value;
  // Position just past the closing bracket of every object and list, keyed by
  // the address of its container (stable for the life of the document).
  std::unordered_map<const void*, Pos> ends;
  // Keys given more than once in an object: the key and the position just
  // past its second occurrence.
  std::unordered_map<const void*, std::vector<std::pair<std::string, Pos>>> duplicates;
  Pos end_of(const Json& container) const;
  const std::pair<std::string, Pos>* duplicate_of(const Json& object, std::string_view key) const;
};

struct ParseOptions {
  int max_depth = 128;
};

Result<Document, ParseError> parse_strict(std::string_view text, ParseOptions opts = {});

// Convenience: parse and fail on any duplicate key anywhere (for inputs whose
// every object is a record).
Result<Json, std::string> parse_value(std::string_view text);

// How a value is named in a type-mismatch message: "string \"x\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map",
// "sequence".
std::string describe_unexpected(const Json& v);
// "invalid type: {found}, expected {expected}"
std::string invalid_type(const Json& found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(const Json& found, std::string_view expected);

// Compact text with no whitespace; invalid UTF-8 is replaced, never thrown.
std::string dump_compact(const Json& v);
std::string dump_compact(const OJson& v);
// Two-space indented, ": " after keys, "[]" and "{}" when empty, no final
// line break.
std::string dump_pretty(const Json& v);
std::string dump_pretty(const OJson& v);
// A JSON string literal for a text.
std::string quote(std::string_view s);

// Typed reads of plain values (no positions), with the mismatch texts above.
Result<std::string, std::string> as_string(const Json& v);
Result<bool, std::string> as_bool(const Json& v);
Result<std::uint64_t, std::string> as_u64(const Json& v);
Result<std::uint32_t, std::string> as_u32(const Json& v);
Result<std::int32_t, std::string> as_i32(const Json& v);
Result<std::int64_t, std::string> as_i64(const Json& v);
Result<std::vector<std::string>, std::string> as_strings(const Json& v);

// Reads the declared fields of one record. Errors carry the record's end
// position when the record came from a Document.
class RecordReader {
 public:
  // `expected` names the record in type errors, e.g. "struct ChatSession".
  RecordReader(const Json& obj, std::string_view expected, const Document* doc = nullptr);

  // An error for a value that is not an object, or nullopt.
  std::optional<std::string> check_object() const;

  Result<std::string, std::string> req_string(std::string_view key) const;
  Result<std::optional<std::string>, std::string> opt_string(std::string_view key) const;
  Result<bool, std::string> req_bool(std::string_view key) const;
  Result<std::optional<bool>, std::string> opt_bool(std::string_view key) const;
  Result<std::uint64_t, std::string> req_u64(std::string_view key) const;
  Result<std::uint32_t, std::string> req_u32(std::string_view key) const;
  Result<std::optional<std::uint64_t>, std::string> opt_u64(std::string_view key) const;
  Result<std::optional<std::int32_t>, std::string> opt_i32(std::string_view key) const;
  // The raw value under a required key (after the duplicate check).
  Result<const Json*, std::string> req_value(std::string_view key) const;
  // The raw value under an optional key; nullptr when missing or null.
  Result<const Json*, std::string> opt_value(std::string_view key) const;

  // Appends " at line L column C" for the given position when reading a Document.
  std::string at(std::string message, const Json* where = nullptr) const;

 private:
  const Json* find(std::string_view key) const;
  std::optional<std::string> dup(std::string_view key) const;
  const Json& obj_;
  std::string expected_;
  const Document* doc_;
};

}  // namespace tarnel::json
