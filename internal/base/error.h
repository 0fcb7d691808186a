// Errors as values: a message chain built by wrapping, plus the sentinels
// and details of every wrapped cause, so callers can recognise a failure
// without reading its text.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace vintrel::base {

// A sentinel is a failure callers must recognise. Compared by address, never
// by text; declare them as namespace-scope `inline const Sentinel`.
class Sentinel {
 public:
  constexpr explicit Sentinel(std::string_view text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

// Structured data a layer attaches to an error (an HTTP status, an exit
// code). Found again through any amount of wrapping with Error::as<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  // The sentinel's own text.
  Error(const Sentinel& s) : msg_(s.text()), sentinels_{&s} {}  // NOLINT: implicit on purpose
  // A message of its own that still is the sentinel.
  Error(const Sentinel& s, std::string message) : msg_(std::move(message)), sentinels_{&s} {}

  const std::string& message() const { return msg_; }
  const char* what() const { return msg_.c_str(); }

  // True when this error or any error it wraps is the sentinel.
  bool is(const Sentinel& s) const;

  // "context: message", keeping every sentinel and detail.
  Error wrap(std::string_view context) const&;
  Error wrap(std::string_view context) &&;
  // A new message around this error (the "%w" in the middle of a format).
  Error withMessage(std::string message) const;
  // Marks this error as also being the sentinel.
  Error mark(const Sentinel& s) &&;

  template <class T>
  Error attach(T detail) && {
    details_.push_back(std::make_shared<const T>(std::move(detail)));
    return std::move(*this);
  }
  template <class T>
  const T* as() const {
    for (auto it = details_.rbegin(); it != details_.rend(); ++it)
      if (auto p = dynamic_cast<const T*>(it->get())) return p;
    return nullptr;
  }

 private:
  std::string msg_;
  std::vector<const Sentinel*> sentinels_;
  std::vector<std::shared_ptr<const ErrorDetail>> details_;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(const Sentinel& s) { return std::unexpected<Error>(Error(s)); }
template <class... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
template <class... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Common sentinels.
inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};
inline const Sentinel ErrNotFound{"file does not exist"};
inline const Sentinel ErrClosed{"use of closed network connection"};

// An errno attached to errors from system calls.
struct SysErrno : ErrorDetail {
  explicit SysErrno(int e) : err(e) {}
  int err;
};
// "op: strerror" with the errno attached; ENOENT is also ErrNotFound.
Error sysError(std::string_view op, int err);

}  // namespace vintrel::base

// Propagation helpers. VTRY for Status-returning expressions; VASSIGN binds the
// value of a Result or returns its error from the enclosing function.
#define VINTREL_CAT_(a, b) a##b
#define VINTREL_CAT(a, b) VINTREL_CAT_(a, b)
#define VTRY(expr)                                                     \
  do {                                                                 \
    if (auto _vt_r = (expr); !_vt_r)                                   \
      return std::unexpected<::vintrel::base::Error>(std::move(_vt_r).error()); \
  } while (0)
#define VTRY_WRAP(expr, ctx)                                           \
  do {                                                                 \
    if (auto _vt_r = (expr); !_vt_r)                                   \
      return std::unexpected<::vintrel::base::Error>(std::move(_vt_r).error().wrap(ctx)); \
  } while (0)
#define VASSIGN_IMPL_(tmp, decl, expr, ...)                            \
  auto tmp = (expr);                                                   \
  if (!tmp) return std::unexpected<::vintrel::base::Error>(std::move(tmp).error() __VA_ARGS__); \
  decl = std::move(*tmp)
#define VASSIGN(decl, expr) VASSIGN_IMPL_(VINTREL_CAT(_va_r, __LINE__), decl, expr)
#define VASSIGN_WRAP(decl, expr, ctx) VASSIGN_IMPL_(VINTREL_CAT(_va_r, __LINE__), decl, expr, .wrap(ctx))

template <>
struct fmt::formatter<vintrel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const vintrel::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
