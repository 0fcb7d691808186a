// Small helpers for the records' JSON: lists, times and the "left out when
// empty" rule, on top of the lenient readers of base/json.h.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"

namespace vintrel::client::jsonutil {

using base::json::Value;

// A list of texts; an empty list is null unless emptyAsArray.
inline Value strings(const std::vector<std::string>& l, bool emptyAsArray = false) {
  if (l.empty() && !emptyAsArray) return nullptr;
  Value a = Value::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}
inline std::vector<std::string> getStrings(const Value& obj, std::string_view key) {
  return base::json::getStrings(obj, key).value_or(std::vector<std::string>{});
}

template <class T>
Value list(const std::vector<T>& l, bool emptyAsArray = false) {
  if (l.empty() && !emptyAsArray) return nullptr;
  Value a = Value::array();
  for (const auto& r : l) a.push_back(r.toJSON());
  return a;
}
// Elements that are not objects are skipped.
template <class T>
std::vector<T> getList(const Value& obj, std::string_view key) {
  std::vector<T> out;
  if (const Value* a = base::json::getArray(obj, key))
    for (const auto& e : *a)
      if (e.is_object()) out.push_back(T::fromJSON(e));
  return out;
}
// nullopt for a missing member or null; a list otherwise.
template <class T>
std::optional<std::vector<T>> getOptList(const Value& obj, std::string_view key) {
  if (!base::json::getArray(obj, key)) return std::nullopt;
  return getList<T>(obj, key);
}
template <class T>
std::optional<T> getRecord(const Value& obj, std::string_view key) {
  if (const Value* o = base::json::getObject(obj, key)) return T::fromJSON(*o);
  return std::nullopt;
}

inline Value time(base::SysTime t, bool utc = false) { return base::formatRFC3339(t, utc); }
// A member that is not RFC 3339 text reads as absent.
inline std::optional<base::SysTime> getTime(const Value& obj, std::string_view key) {
  auto s = base::json::getString(obj, key);
  if (!s) return std::nullopt;
  auto t = base::parseRFC3339(*s);
  if (!t) return std::nullopt;
  return *t;
}

// The map from name to a list of texts (null for a name without a list).
using NamedLists = std::map<std::string, std::optional<std::vector<std::string>>>;
inline Value namedLists(const NamedLists& m) {
  Value o = Value::object();
  for (const auto& [k, l] : m) o[k] = l ? strings(*l, true) : Value(nullptr);
  return o;
}
inline NamedLists getNamedLists(const Value& o) {
  NamedLists m;
  if (!o.is_object()) return m;
  for (const auto& [k, v] : o.items()) {
    if (v.is_null()) {
      m[k] = std::nullopt;
    } else if (v.is_array()) {
      std::vector<std::string> l;
      for (const auto& e : v)
        if (e.is_string()) l.push_back(e.get<std::string>());
      m[k] = std::move(l);
    }
  }
  return m;
}

// Reads a file's members where a wrong type must not pass unnoticed: each
// such member is named in the result, the others still fill their fields.
// A missing or null member leaves its field as it was.
class strictMembers {
 public:
  explicit strictMembers(const Value& obj) : obj_(obj) {}

  void text(std::string_view key, std::string& out) {
    if (const Value* m = present(key)) {
      if (m->is_string()) {
        out = m->get<std::string>();
      } else {
        bad(std::string(key) + " must be text");
      }
    }
  }
  void flag(std::string_view key, bool& out) {
    if (const Value* m = present(key)) {
      if (m->is_boolean()) {
        out = m->get<bool>();
      } else {
        bad(std::string(key) + " must be true or false");
      }
    }
  }
  // The member when it is there and not null.
  const Value* present(std::string_view key) const {
    const Value* m = base::json::getMember(obj_, key);
    return m && !m->is_null() ? m : nullptr;
  }
  void bad(std::string problem) { problems_.push_back(std::move(problem)); }
  // The problems joined by "; ", with what to do next when given.
  base::Status result(std::string_view next = {}) const {
    if (problems_.empty()) return {};
    std::string all;
    for (const auto& p : problems_) all += (all.empty() ? "" : "; ") + p;
    if (!next.empty()) all += "; " + std::string(next);
    return base::fail(base::Error(all));
  }

 private:
  const Value& obj_;
  std::vector<std::string> problems_;
};

}  // namespace vintrel::client::jsonutil
