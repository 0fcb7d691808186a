// JSON: nlohmann's ordered_json is the document; the encoder here writes the
// exact bytes the system's files and wire formats need, and the readers are
// lenient so that one bad member never costs the rest of a record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vintrel::base::json {

using Value = nlohmann::ordered_json;

struct EncodeOptions {
  // 0 writes the compact form; n > 0 indents nested members by n blanks.
  int indent = 0;
  // Appends one "\n" after the value.
  bool trailingNewline = false;
};

// Writes v with keys in insertion order. Indented, each member or element
// stands on its own line and a key is followed by ": "; empty objects and
// arrays stay "{}" and "[]". Strings: \" \\ \n \r \t, other control
// characters as \u00XX (\u0008, \u000c), '<', '>' and '&' as \u003c,
// \u003e, \u0026, U+2028 and U+2029 as \u2028 and \u2029, each byte that is
// not UTF-8 as \ufffd. Integers exact (unsigned 64-bit included). Floats in
// their shortest round-trip form, with an exponent below 1e-6 and from 1e21
// on ("1e-7", "1e+21"); NaN and infinities, which JSON cannot hold, as null.
// Binary values as a standard base64 string.
std::string encode(const Value& v, EncodeOptions o = {});
// The two forms the state files and the wire use.
inline std::string compact(const Value& v) { return encode(v); }
inline std::string indented(const Value& v) { return encode(v, {.indent = 2}); }

// Parses one JSON text (RFC 8259; blanks around it allowed, nothing else
// after it). Never throws. Errors are short lower-case texts, e.g. "invalid
// character 'x' looking for beginning of value", "unexpected end of JSON
// input", "exceeded max depth" (past 10000 levels) or "number 1e999 is out of
// range". Inside strings, bytes that are not UTF-8 and unpaired surrogate
// escapes read as U+FFFD. Whole numbers read as exact 64-bit integers where
// they fit (unsigned when not negative), others as doubles. A repeated key
// keeps its first place and its last value.
Result<Value> parse(std::string_view text);

// parse, handing each element of the array under `key` of the top-level
// object to `element` as soon as it is read instead of keeping it, so a
// long list is never held whole as a tree. `begin` runs where such an
// array starts (a repeated key starts the list again). The result holds
// that member as an empty array.
struct ArrayStream {
  std::string_view key;
  std::function<void()> begin;
  std::function<void(Value&&)> element;
};
Result<Value> parse(std::string_view text, const ArrayStream& stream);

// Lenient member readers: a missing member, a member of the wrong type or a
// non-object `obj` read as absent. Integers must be whole numbers in range
// (a double such as 3.0 counts as whole); uint64 values stay exact. Any
// number reads as a double.
std::optional<std::string> getString(const Value& obj, std::string_view key);
std::optional<bool> getBool(const Value& obj, std::string_view key);
std::optional<int64_t> getInt(const Value& obj, std::string_view key);
std::optional<uint64_t> getUint(const Value& obj, std::string_view key);
std::optional<double> getDouble(const Value& obj, std::string_view key);
// Pointers into obj, or nullptr.
const Value* getObject(const Value& obj, std::string_view key);
const Value* getArray(const Value& obj, std::string_view key);
// A member of any type (nullptr when missing or obj is not an object).
const Value* getMember(const Value& obj, std::string_view key);
// An array of strings; non-string elements are skipped.
std::optional<std::vector<std::string>> getStrings(const Value& obj, std::string_view key);

inline std::string stringOr(const Value& obj, std::string_view key, std::string def = {}) {
  return getString(obj, key).value_or(std::move(def));
}
inline bool boolOr(const Value& obj, std::string_view key, bool def = false) {
  return getBool(obj, key).value_or(def);
}
inline int64_t intOr(const Value& obj, std::string_view key, int64_t def = 0) {
  return getInt(obj, key).value_or(def);
}

}  // namespace vintrel::base::json
