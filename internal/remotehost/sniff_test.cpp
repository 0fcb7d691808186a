#include "remotehost/sniff.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/fd.h"

namespace vintrel::remotehost {
namespace {

TEST(Sniff, FirstByteSortsAndStaysUnread) {
  struct Case {
    const char* name;
    std::string sent;  // what the client sends before it stops
    bool closeAfter;
    firstByte want;
  };
  const std::vector<Case> cases = {
      {"TLS client hello", std::string("\x16\x03\x01\x02\x00", 5), false, firstByte::tls},
      {"plain request", "GET /remote/v0/connect HTTP/1.1\r\n", false, firstByte::plain},
      {"plain, then gone", "P", true, firstByte::plain},
      {"nothing, then gone", "", true, firstByte::none},
      {"silence", "", false, firstByte::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    base::Fd server(sv[0]), client(sv[1]);
    if (!c.sent.empty()) {
      ASSERT_EQ(::write(client.get(), c.sent.data(), c.sent.size()), ssize_t(c.sent.size()));
    }
    if (c.closeAfter) client.reset();
    // Silence is the only case that waits out the limit, so it is short.
    EXPECT_EQ(sortConnection(server.get(), 100ms), c.want);
    if (c.sent.empty()) continue;
    std::string back(c.sent.size(), '\0');
    ASSERT_EQ(::read(server.get(), back.data(), back.size()), ssize_t(back.size()));
    EXPECT_EQ(back, c.sent) << "the first byte is still there for the next layer";
  }
}

TEST(Sniff, StopEndsTheWait) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Fd server(sv[0]), client(sv[1]);
  base::EventFd stop;
  stop.set();
  // Set before the wait: it ends at once rather than after the long limit.
  EXPECT_EQ(sortConnection(server.get(), 1h, stop.fd()), firstByte::none);
}

}  // namespace
}  // namespace vintrel::remotehost
