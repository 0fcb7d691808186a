// JSON: nlohmann's ordered_json is the document; the encoder here writes the
// exact bytes the system's files and wire formats need, and the readers are
// lenient so that one bad member never costs the rest of a record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Writes v with keys in insertion order; '<', '>' and '&' as \u003c, \u003e,
// \u0026; U+2028 and U+2029 escaped; invalid UTF-8 as U+FFFD; integers exact
// (unsigned 64-bit included); floats in their shortest round-trip form.
std::string encode(const Value& v, EncodeOptions o = {});
// The two forms the state files and the wire use.
inline std::string compact(const Value& v) { return encode(v); }
inline std::string indented(const Value& v) { return encode(v, {.indent = 2}); }

// Parses one JSON text (trailing blanks allowed, nothing else after it).
// Errors are short lower-case texts, e.g. "invalid character 'x' looking for
// beginning of value" or "unexpected end of JSON input".
Result<Value> parse(std::string_view text);

// Lenient member readers: a missing member, a member of the wrong type or a
// non-object `obj` read as absent. Integers must be whole numbers in range;
// uint64 values stay exact.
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
