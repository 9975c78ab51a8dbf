/*
 * A strict JSON parser builds a Json value together with a Document. The Document records, keyed
 * by the address of each object's or array's storage, the position of its closing bracket and any
 * repeated keys; the first value of a repeated key is kept. parse_value turns any duplicate into
 * an error. RecordReader reads typed fields from an object and, given a Document, adds line and
 * column to missing-field, conversion and duplicate errors. The as_* converters and
 * describe_unexpected produce the error wording.
 */
#include "common/json.hpp"

#include "common/text.hpp"

#include <fmt/format.h>

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarnel::json {

std::string ParseError::text() const {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

// Keys are the addresses of the container storage inside the Json. Lookups must therefore use the
// value the parser built, or one it was moved into, not a copy with new storage.
static const void* container_key(const Json& v) {
  if (v.is_object()) return &v.get_ref<const Json::object_t&>();
  if (v.is_array()) return &v.get_ref<const Json::array_t&>();
  return nullptr;
}

Pos Document::end_of(const Json& container) const {
  auto it = ends.find(container_key(container));
  // A container the parser did not record gives a default Pos.
  return it == ends.end() ? Pos{} : it->second;
}

const std::pair<std::string, Pos>* Document::duplicate_of(const Json& object,
                                                          std::string_view key) const {
  // Returns the first recorded repeat of key, as a pointer into the Document's own list.
  auto it = duplicates.find(container_key(object));
  if (it == duplicates.end()) return nullptr;
  for (const auto& d : it->second)
    if (d.first == key) return &d;
  return nullptr;
}

namespace {

// Recursive descent over the bytes of s_, with line and column tracked in pos_ through bump. Every
// method returns false right after fail stores an error, and callers return at once, so the first
// error is the one reported.
class Parser {
 public:
  Parser(std::string_view s, ParseOptions o, Document& doc) : s_(s), opts_(o), doc_(doc) {}

  bool run(Json& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    if (i_ < s_.size()) {
      // The first trailing byte is consumed, so the error column points at it.
      bump();
      return fail("trailing characters");
    }
    return true;
  }
  ParseError error() const { return err_; }

 private:
  std::string_view s_;
  ParseOptions opts_;
  Document& doc_;
  std::size_t i_ = 0;
  // bump makes the first byte column 1, so columns are 1-based byte counts, and a newline resets
  // the column to 0. Multi-byte UTF-8 characters count one column per byte.
  Pos pos_{1, 0};
  ParseError err_;

  bool eof() const { return i_ >= s_.size(); }
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }
  unsigned char bump() {
    unsigned char c = static_cast<unsigned char>(s_[i_++]);
    if (c == '\n') {
      pos_.line++;
      pos_.column = 0;
    } else {
      pos_.column++;
    }
    return c;
  }
  bool fail(std::string msg) {
    err_ = ParseError{std::move(msg), pos_};
    return false;
  }
  void skip_ws() {
    while (!eof()) {
      unsigned char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        bump();
      else
        break;
    }
  }
  // Checks the rest of a keyword after its first letter; "trux" fails at the x.
  bool expect_ident(std::string_view rest) {
    for (char c : rest) {
      if (eof()) return fail("EOF while parsing a value");
      if (bump() != static_cast<unsigned char>(c)) return fail("expected ident");
    }
    return true;
  }

  // Objects and arrays receive depth + 1 and pass their own depth to children, so each nesting
  // level adds one. With max_depth 1, "[]" parses but "[[]]" fails at the inner bracket.
  bool value(Json& out, int depth) {
    if (eof()) return fail("EOF while parsing a value");
    unsigned char c = peek();
    switch (c) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        bump();
        if (!string_body(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        bump();
        if (!expect_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        bump();
        if (!expect_ident("alse")) return false;
        out = false;
        return true;
      case 'n':
        bump();
        if (!expect_ident("ull")) return false;
        out = nullptr;
        return true;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number(out);
        bump();
        return fail("expected value");
    }
  }

  // An empty object records its end at once. A value is fully parsed before its key is checked for
  // a duplicate, so a repeat still needs valid JSON. The duplicate entry records the position
  // after that value.
  bool object(Json& out, int depth) {
    if (depth > opts_.max_depth) return fail("recursion limit exceeded");
    bump();  // '{'
    out = Json::object();
    auto& obj = out.get_ref<Json::object_t&>();
    skip_ws();
    if (!eof() && peek() == '}') {
      bump();
      doc_.ends[&obj] = pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        bump();
        return fail("key must be a string");
      }
      bump();
      std::string key;
      if (!string_body(key)) return false;
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        bump();
        return fail("expected `:`");
      }
      bump();
      skip_ws();
      Json child;
      if (!value(child, depth)) return false;
      auto it = obj.find(key);
      if (it != obj.end()) {
        doc_.duplicates[&obj].emplace_back(key, pos_);
      } else {
        obj.emplace(std::move(key), std::move(child));
      }
      skip_ws();
      if (eof()) return fail("EOF while parsing an object");
      unsigned char c = bump();
      if (c == ',') continue;
      if (c == '}') {
        doc_.ends[&obj] = pos_;
        return true;
      }
      return fail("expected `,` or `}`");
    }
  }

  bool array(Json& out, int depth) {
    if (depth > opts_.max_depth) return fail("recursion limit exceeded");
    bump();  // '['
    out = Json::array();
    auto& arr = out.get_ref<Json::array_t&>();
    skip_ws();
    if (!eof() && peek() == ']') {
      bump();
      doc_.ends[&arr] = pos_;
      return true;
    }
    while (true) {
      skip_ws();
      // Whitespace is skipped before each element, so "[ ,1]" and the trailing comma in "[1,]"
      // both reach value and fail with "expected value".
      Json child;
      if (!value(child, depth)) return false;
      arr.push_back(std::move(child));
      skip_ws();
      if (eof()) return fail("EOF while parsing a list");
      unsigned char c = bump();
      if (c == ',') continue;
      if (c == ']') {
        doc_.ends[&arr] = pos_;
        return true;
      }
      return fail("expected `,` or `]`");
    }
  }

  // Builds the value most significant digit first; "00e9" gives 0xE9.
  bool hex4(std::uint32_t& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) return fail("EOF while parsing a string");
      unsigned char c = bump();
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= c - '0';
      else if (c >= 'a' && c <= 'f')
        v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v |= c - 'A' + 10;
      else
        return fail("invalid escape");
    }
    return true;
  }

  // Reads after the opening quote up to and including the closing quote.
  bool string_body(std::string& out) {
    while (true) {
      if (eof()) return fail("EOF while parsing a string");
      unsigned char c = bump();
      if (c == '"') return true;
      // Raw control bytes are rejected, though escapes such as \n still produce them.
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '\\') {
        if (eof()) return fail("EOF while parsing a string");
        unsigned char e = bump();
        switch (e) {
          case '"': out.push_back('"'); break;
          case '\\': out.push_back('\\'); break;
          case '/': out.push_back('/'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'u': {
            std::uint32_t cp;
            if (!hex4(cp)) return false;
            // A code unit in DC00–DFFF cannot start a character.
            if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (s_.substr(i_, 2) != "\\u") return fail("unexpected end of hex escape");
              bump();
              bump();
              std::uint32_t lo;
              if (!hex4(lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            text::append_utf8(out, cp);
            break;
          }
          default:
            return fail("invalid escape");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        continue;
      }
      // Raw UTF-8: the whole character must be well formed.
      std::size_t n = text::utf8_char_length(s_, i_ - 1);
      if (n == 0) return fail("invalid unicode code point");
      out.push_back(static_cast<char>(c));
      for (std::size_t k = 1; k < n; ++k) out.push_back(static_cast<char>(bump()));
    }
  }

  bool number(Json& out) {
    std::size_t start = i_;
    bool neg = false;
    if (peek() == '-') {
      neg = true;
      bump();
    }
    if (eof()) return fail("EOF while parsing a value");
    // A leading zero cannot be followed by a digit, so "01" fails at the 1; "-" alone fails at
    // EOF.
    if (peek() == '0') {
      bump();
      if (!eof() && peek() >= '0' && peek() <= '9') {
        bump();
        return fail("invalid number");
      }
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') bump();
    } else {
      bump();
      return fail("invalid number");
    }
    bool is_float = false;
    // A fraction or an exponent needs at least one digit, so "1." and "1e+" fail.
    if (!eof() && peek() == '.') {
      is_float = true;
      bump();
      if (eof() || !(peek() >= '0' && peek() <= '9')) {
        if (!eof()) bump();
        return fail(eof() ? "EOF while parsing a value" : "invalid number");
      }
      while (!eof() && peek() >= '0' && peek() <= '9') bump();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      bump();
      if (!eof() && (peek() == '+' || peek() == '-')) bump();
      if (eof() || !(peek() >= '0' && peek() <= '9')) {
        if (!eof()) bump();
        return fail(eof() ? "EOF while parsing a value" : "invalid number");
      }
      while (!eof() && peek() >= '0' && peek() <= '9') bump();
    }
    std::string text(s_.substr(start, i_ - start));
    // Non-negative integers go to unsigned and negative ones to signed. ERANGE falls through to
    // the double parse, so 18446744073709551616 becomes about 1.8446744073709552e19.
    if (!is_float) {
      errno = 0;
      if (neg) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) {
          out = static_cast<std::int64_t>(v);
          return true;
        }
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) {
          out = static_cast<std::uint64_t>(v);
          return true;
        }
      }
    }
    errno = 0;
    // In the C locale: the window's toolkit adopts the user's, whose decimal
    // mark may be a comma.
    static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    double d = c_numeric ? strtod_l(text.c_str(), nullptr, c_numeric) : std::strtod(text.c_str(), nullptr);
    // Only overflow is rejected: 1e400 fails, while 1e-400 underflows to a finite value and is
    // accepted.
    if (!std::isfinite(d)) return fail("number out of range");
    out = d;
    return true;
  }
};

}  // namespace

Result<Document, ParseError> parse_strict(std::string_view text, ParseOptions opts) {
  Document doc;
  Parser p(text, opts, doc);
  Json v;
  if (!p.run(v)) return err(p.error());
  doc.value = std::move(v);
  return doc;
}

Result<Json, std::string> parse_value(std::string_view text) {
  auto r = parse_strict(text);
  if (!r) return err(r.error().text());
  // The duplicate reported is the first in the duplicates map's iteration order, which need not be
  // the earliest in the text.
  if (!r->duplicates.empty()) {
    const auto& d = r->duplicates.begin()->second.front();
    return err(fmt::format("duplicate field `{}` at line {} column {}", d.first, d.second.line,
                           d.second.column));
  }
  return std::move(r->value);
}

// Whole values below 1e16 show one decimal, so 3 becomes "3.0"; others use fmt's shortest form,
// such as "0.5" or "1e+16".
static std::string format_float(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16) return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

// Gives the "found" half of an error, for example "invalid type: integer `5`, expected a string".
std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string: return fmt::format("string {}", quote(v.get_ref<const std::string&>()));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(found), expected);
}
std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_unexpected(found), expected);
}

// error_handler_t::replace substitutes invalid UTF-8 with U+FFFD instead of throwing.
std::string dump_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_compact(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OJson& v) { return v.dump(2, ' ', false, OJson::error_handler_t::replace); }
// The JSON-escaped text with its quotes, as in error messages.
std::string quote(std::string_view s) { return dump_compact(Json(std::string(s))); }

Result<std::string, std::string> as_string(const Json& v) {
  if (!v.is_string()) return err(invalid_type(v, "a string"));
  return v.get<std::string>();
}
Result<bool, std::string> as_bool(const Json& v) {
  if (!v.is_boolean()) return err(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

// Parsed unsigned values are checked against T's maximum, and signed ones against both ends. A
// negative value for an unsigned T is an invalid value, not an invalid type. For example,
// 4294967296 for u32 is an invalid value, and 1.0 is an invalid type because floats are never
// accepted.
template <class T>
static Result<T, std::string> as_int(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    std::uint64_t u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return err(invalid_value(v, name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    std::int64_t s = v.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      // Values built in code keep non-negative integers in signed form.
      if (s < 0 || static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return err(invalid_value(v, name));
      return static_cast<T>(s);
    } else {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        return err(invalid_value(v, name));
      return static_cast<T>(s);
    }
  }
  return err(invalid_type(v, name));
}

Result<std::uint64_t, std::string> as_u64(const Json& v) { return as_int<std::uint64_t>(v, "u64"); }
Result<std::uint32_t, std::string> as_u32(const Json& v) { return as_int<std::uint32_t>(v, "u32"); }
Result<std::int32_t, std::string> as_i32(const Json& v) { return as_int<std::int32_t>(v, "i32"); }
Result<std::int64_t, std::string> as_i64(const Json& v) { return as_int<std::int64_t>(v, "i64"); }

Result<std::vector<std::string>, std::string> as_strings(const Json& v) {
  if (!v.is_array()) return err(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return err(invalid_type(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

RecordReader::RecordReader(const Json& obj, std::string_view expected, const Document* doc)
    : obj_(obj), expected_(expected), doc_(doc) {}

std::string RecordReader::at(std::string message, const Json* where) const {
  if (!doc_) return message;
  Pos p = doc_->end_of(where ? *where : obj_);
  return fmt::format("{} at line {} column {}", message, p.line, p.column);
}

std::optional<std::string> RecordReader::check_object() const {
  if (obj_.is_object()) return std::nullopt;
  return invalid_type(obj_, expected_);
}

const Json* RecordReader::find(std::string_view key) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(std::string(key));
  return it == obj_.end() ? nullptr : &*it;
}

std::optional<std::string> RecordReader::dup(std::string_view key) const {
  if (!doc_) return std::nullopt;
  // Checked before presence, so a repeated key fails even though its first value exists.
  if (auto* d = doc_->duplicate_of(obj_, key))
    return fmt::format("duplicate field `{}` at line {} column {}", key, d->second.line, d->second.column);
  return std::nullopt;
}

Result<const Json*, std::string> RecordReader::req_value(std::string_view key) const {
  if (auto d = dup(key)) return err(*d);
  const Json* v = find(key);
  if (!v) return err(at(fmt::format("missing field `{}`", key)));
  return v;
}

Result<const Json*, std::string> RecordReader::opt_value(std::string_view key) const {
  if (auto d = dup(key)) return err(*d);
  const Json* v = find(key);
  // An absent key and an explicit null both read as none.
  if (!v || v->is_null()) return static_cast<const Json*>(nullptr);
  return v;
}

template <class T, class F>
static Result<T, std::string> req_with(const RecordReader& r, std::string_view key, F conv) {
  auto v = r.req_value(key);
  if (!v) return err(std::move(v).error());
  auto c = conv(**v);
  // Conversion errors get the position of the enclosing object's closing bracket, not of the
  // field.
  if (!c) return err(r.at(std::move(c).error()));
  return std::move(c).value();
}

template <class T, class F>
static Result<std::optional<T>, std::string> opt_with(const RecordReader& r, std::string_view key, F conv) {
  auto v = r.opt_value(key);
  if (!v) return err(std::move(v).error());
  // An absent or null field returns an empty optional without calling conv.
  if (!*v) return std::optional<T>{};
  auto c = conv(**v);
  if (!c) return err(r.at(std::move(c).error()));
  return std::optional<T>(std::move(c).value());
}

// Each typed getter pairs req_with or opt_with with an as_* converter.
Result<std::string, std::string> RecordReader::req_string(std::string_view key) const {
  return req_with<std::string>(*this, key, as_string);
}
Result<std::optional<std::string>, std::string> RecordReader::opt_string(std::string_view key) const {
  return opt_with<std::string>(*this, key, as_string);
}
Result<bool, std::string> RecordReader::req_bool(std::string_view key) const {
  return req_with<bool>(*this, key, as_bool);
}
Result<std::optional<bool>, std::string> RecordReader::opt_bool(std::string_view key) const {
  return opt_with<bool>(*this, key, as_bool);
}
Result<std::uint64_t, std::string> RecordReader::req_u64(std::string_view key) const {
  return req_with<std::uint64_t>(*this, key, as_u64);
}
Result<std::uint32_t, std::string> RecordReader::req_u32(std::string_view key) const {
  return req_with<std::uint32_t>(*this, key, as_u32);
}
Result<std::optional<std::uint64_t>, std::string> RecordReader::opt_u64(std::string_view key) const {
  return opt_with<std::uint64_t>(*this, key, as_u64);
}
Result<std::optional<std::int32_t>, std::string> RecordReader::opt_i32(std::string_view key) const {
  return opt_with<std::int32_t>(*this, key, as_i32);
}

}  // namespace tarnel::json
