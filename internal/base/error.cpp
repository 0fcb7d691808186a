#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace vintrel::base {

bool Error::is(const Sentinel& s) const {
  for (auto* p : sentinels_)
    if (p == &s) return true;
  return false;
}

Error Error::wrap(std::string_view context) const& {
  Error e = *this;
  return std::move(e).wrap(context);
}

Error Error::wrap(std::string_view context) && {
  std::string m;
  m.reserve(context.size() + 2 + msg_.size());
  m.append(context).append(": ").append(msg_);
  msg_ = std::move(m);
  return std::move(*this);
}

Error Error::withMessage(std::string message) const {
  Error e = *this;
  e.msg_ = std::move(message);
  return e;
}

Error Error::mark(const Sentinel& s) && {
  sentinels_.push_back(&s);
  return std::move(*this);
}

Error sysError(std::string_view op, int err) {
  char buf[128];
  const char* text = strerror_r(err, buf, sizeof buf);
  Error e = Error(fmt::format("{}: {}", op, text)).attach(SysErrno(err));
  if (err == ENOENT) e = std::move(e).mark(ErrNotFound);
  return e;
}

}  // namespace vintrel::base
