// Test tooling: runs a test body on a thread of its own inside a fresh
// network namespace, so the tests can change links and routes freely.
#pragma once

#include <errno.h>
#include <sched.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace vintrel::sys::testing {

// Empty when the body ran; otherwise why it could not (no privilege).
inline std::string inNewNetns(const std::function<void()>& body) {
  std::string skipped;
  std::thread t([&] {
    // A network namespace belongs to the thread that unshares it; the
    // process and the other tests keep theirs.
    if (::unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
      return;
    }
    body();
  });
  t.join();
  return skipped;
}

}  // namespace vintrel::sys::testing

#define VINTREL_IN_NETNS(...)                                          \
  do {                                                                 \
    auto why_ = ::vintrel::sys::testing::inNewNetns(__VA_ARGS__);      \
    if (!why_.empty()) GTEST_SKIP() << "needs root: " << why_;         \
  } while (0)
