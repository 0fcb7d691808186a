// One connection to the X server, owned by one object and used under that
// object's lock (Xlib connections are not shared between threads here).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

struct _XDisplay;

namespace vintrel::x11desk {

class Conn {
 public:
  // name "" means $DISPLAY. "open display :N: ..." says what to do when no
  // X server answers.
  static base::Result<Conn> open(const std::string& name);
  Conn(Conn&& o) noexcept : d_(o.d_) { o.d_ = nullptr; }
  Conn& operator=(Conn&& o) noexcept {
    std::swap(d_, o.d_);
    return *this;
  }
  Conn(const Conn&) = delete;
  ~Conn();
  _XDisplay* get() const { return d_; }
  // Runs fn and waits for the server's answers; false when one of its
  // requests failed (windows vanish while we look at them). Errors of our
  // connections never end the process; those of other connections (the
  // app window's toolkit) still go to the handler that was there before.
  bool checked(const std::function<void()>& fn) const;

 private:
  explicit Conn(_XDisplay* d) : d_(d) {}
  _XDisplay* d_ = nullptr;
};

}  // namespace vintrel::x11desk
