#include "daemon/handoff_wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/fd.h"
#include "base/test_util.h"

namespace vintrel::daemon {
namespace {

// The service's socket sits beside its token files, whose folder may be
// deep; the address must reach it whatever the depth.
TEST(UnixAddr, ListensAndConnectsAtAnyDepth) {
  base::testing::TempDir tmp;
  std::string shallow = tmp / "s.sock";
  std::string deepDir = tmp.path();
  while (deepDir.size() < 150) deepDir += "/a-folder-deep-down";
  std::filesystem::create_directories(deepDir);
  std::string deep = deepDir + "/" + kHandoffSocket;
  ASSERT_GT(deep.size(), sizeof(sockaddr_un::sun_path));

  for (const std::string& path : {shallow, deep}) {
    SCOPED_TRACE(path);
    auto listenAt = unixAddr(path);
    ASSERT_TRUE(listenAt) << listenAt.error().message();
    base::Fd l(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(l.get(), reinterpret_cast<sockaddr*>(&listenAt->sa), sizeof listenAt->sa), 0) << errno;
    ASSERT_EQ(::listen(l.get(), 1), 0);
    EXPECT_TRUE(std::filesystem::exists(path)) << "the socket is at the path asked for";

    auto connectTo = unixAddr(path);
    ASSERT_TRUE(connectTo);
    base::Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&connectTo->sa), sizeof connectTo->sa), 0) << errno;
    base::Fd a(::accept4(l.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(a.open());
    ASSERT_EQ(::write(c.get(), "x", 1), 1);
    char got = 0;
    ASSERT_EQ(::read(a.get(), &got, 1), 1);
    EXPECT_EQ(got, 'x');
  }

  // A folder that isn't there, or a name that alone is too long, is an error.
  EXPECT_FALSE(unixAddr(tmp / ("missing/" + std::string(120, 'n'))));
  EXPECT_FALSE(unixAddr(tmp.path() + "/" + std::string(120, 'n')));
}

}  // namespace
}  // namespace vintrel::daemon
