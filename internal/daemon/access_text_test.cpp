#include "daemon/access_text.h"

#include <gtest/gtest.h>

namespace vintrel::daemon {
namespace {

// What a client tells each kind of account that may not read the token,
// with the group (gid 990) as the database has it and the groups the
// process began with.
TEST(AccessText, SaysWhatThisAccountLacks) {
  const gid_t kGroupID = 990;
  struct Case {
    const char* name;
    bool groupExists;
    std::vector<std::string> members;
    gid_t primary;
    std::vector<gid_t> process;
    std::string want;
  };
  const Case cases[] = {
      {"outside the group",
       true, {"bob"}, 1000, {1000, 27},
       "this account (alice) isn't allowed to use the Velmora service: join the group vintrel (sudo usermod -aG "
       "vintrel alice), then log out and back in, or use sudo"},
      // Setup added the account; the desktop session began before that.
      {"added after the session began",
       true, {"bob", "alice"}, 1000, {1000, 27},
       "this account (alice) is in the group vintrel, but this session began before it was added: log out and back "
       "in (or run `newgrp vintrel` in a shell) to use the Velmora service, or use sudo"},
      {"its primary group, the session older",
       true, {}, kGroupID, {1000},
       "this account (alice) is in the group vintrel, but this session began before it was added: log out and back "
       "in (or run `newgrp vintrel` in a shell) to use the Velmora service, or use sudo"},
      {"in the group in this session too: the token is root's alone",
       true, {"alice"}, 1000, {1000, kGroupID},
       "this account (alice) is in the group vintrel, but the Velmora service started before the group was made: "
       "restart it (sudo systemctl restart vintrel), or use sudo"},
      {"no such group",
       false, {}, 1000, {1000},
       "this account (alice) can't use the Velmora service: the group vintrel whose members may use it is missing; "
       "install Velmora again, which makes it, or use sudo"},
  };
  for (const auto& c : cases) {
    auto a = accountAccessOf("alice", c.groupExists, kGroupID, c.members, c.primary, c.process);
    EXPECT_EQ(noTokenAccessText(a), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vintrel::daemon
