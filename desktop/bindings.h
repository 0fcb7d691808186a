// The bound methods of App by name, as the page calls them: the arguments
// come as a JSON list, the result goes back as JSON, and a failure as its
// text. The host and each feature register their own methods
// (bindMethod); the table is what they registered, in that order.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::desktop {

class App;

// The arguments of one call, checked against what the method takes.
class Args {
 public:
  Args(std::string_view method, const base::json::Value& list) : method_(method), list_(list) {}

  base::Result<std::string> str(size_t i) const;
  base::Result<bool> flag(size_t i) const;
  base::Result<int64_t> integer(size_t i) const;
  base::Result<std::vector<std::string>> strings(size_t i) const;
  base::Result<const base::json::Value*> at(size_t i) const;

 private:
  std::unexpected<base::Error> bad(size_t i, std::string_view what) const;
  std::string_view method_;
  const base::json::Value& list_;
};

// One bound method: its name, how many arguments it takes, and the call.
struct Bound {
  std::string name;
  size_t args = 0;
  std::function<base::Result<base::json::Value>(const Args&)> call;
};

// The names of every bound method of app, in the order of its table.
std::vector<std::string> boundMethods(const App& app);

// Calls one bound method. An unknown name or arguments of the wrong number
// or kind fail with a sentence that names the method.
base::Result<base::json::Value> callBound(App& app, std::string_view method, const base::json::Value& args);

namespace bind_detail {

// An argument of the kind the method takes.
template <class T>
base::Result<T> arg(const Args& a, size_t i);
template <>
inline base::Result<std::string> arg<std::string>(const Args& a, size_t i) {
  return a.str(i);
}
template <>
inline base::Result<bool> arg<bool>(const Args& a, size_t i) {
  return a.flag(i);
}
template <>
inline base::Result<int64_t> arg<int64_t>(const Args& a, size_t i) {
  return a.integer(i);
}
template <>
inline base::Result<std::vector<std::string>> arg<std::vector<std::string>>(const Args& a, size_t i) {
  return a.strings(i);
}
template <>
inline base::Result<base::json::Value> arg<base::json::Value>(const Args& a, size_t i) {
  VASSIGN(const base::json::Value* v, a.at(i));
  return *v;
}

inline base::json::Value encode(const std::string& s) { return s; }
inline base::json::Value encode(bool b) { return b; }
inline base::json::Value encode(const base::json::Value& v) { return v; }
inline base::json::Value encode(const std::vector<std::string>& l) {
  base::json::Value a = base::json::Value::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}
template <class T>
  requires requires(const T& t) { t.toJSON(); }
base::json::Value encode(const T& t) {
  return t.toJSON();
}
template <class T>
  requires requires(const T& t) { t.toJSON(); }
base::json::Value encode(const std::vector<T>& l) {
  base::json::Value a = base::json::Value::array();
  for (const auto& e : l) a.push_back(e.toJSON());
  return a;
}

// A method's answer as the page gets it: null for none, a failure as its
// error.
template <class R>
base::Result<base::json::Value> answer(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (std::is_same_v<T, base::Status>) {
    if (!r) return base::fail(r.error());
    return base::json::Value(nullptr);
  } else if constexpr (requires { typename T::value_type; typename T::error_type; }) {
    if (!r) return base::fail(r.error());
    return encode(*r);
  } else {
    return encode(r);
  }
}

template <class R, class... A, size_t... I>
base::Result<base::json::Value> invoke(const Args& a, const std::function<R(A...)>& fn, std::index_sequence<I...>) {
  // Read in order: the first wrong argument is the one named.
  std::tuple<base::Result<std::decay_t<A>>...> got{arg<std::decay_t<A>>(a, I)...};
  std::optional<base::Error> err;
  ((err || std::get<I>(got) ? void() : void(err = std::get<I>(got).error())), ...);
  if (err) return base::fail(*err);
  if constexpr (std::is_void_v<R>) {
    fn(*std::get<I>(got)...);
    return base::json::Value(nullptr);
  } else {
    return answer(fn(*std::get<I>(got)...));
  }
}

}  // namespace bind_detail

// The bound method name of self: the arguments from the page's list by
// the kinds m takes.
template <class F, class R, class... A>
Bound bindMethod(std::string name, F* self, R (F::*m)(A...)) {
  std::function<R(A...)> fn = [self, m](A... args) -> R { return (self->*m)(std::forward<A>(args)...); };
  return Bound{std::move(name), sizeof...(A), [fn = std::move(fn)](const Args& a) {
                 return bind_detail::invoke(a, fn, std::index_sequence_for<A...>{});
               }};
}

}  // namespace vintrel::desktop
