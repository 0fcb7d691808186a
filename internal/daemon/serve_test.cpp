#include "daemon/serve.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "client/test_util.h"

namespace vintrel::daemon {
namespace {

using client::ServeEntry;

TEST(ApplyServe, ChangesTheStoredList) {
  client::testing::TempDir d;
  ASSERT_TRUE(ApplyServe(d.path(), "svc:web", 443, "8080", false));
  ASSERT_TRUE(ApplyServe(d.path(), "web", 80, "127.0.0.1:8080", false));
  auto r = ApplyServe(d.path(), "api", 80, "3000", false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->list(), (std::vector<ServeEntry>{
                           {"api", 80, "127.0.0.1:3000"}, {"web", 80, "127.0.0.1:8080"}, {"web", 443, "127.0.0.1:8080"}}));
  EXPECT_EQ(client::LoadServeConfig(d.path()).cfg, *r);

  // A bad entry changes nothing.
  auto bad = ApplyServe(d.path(), "web", 443, "nowhere", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "target \"nowhere\" must be a port or host:port");
  EXPECT_EQ(client::LoadServeConfig(d.path()).cfg, *r);

  // Removal finds the entry however the name was typed.
  r = ApplyServe(d.path(), "SVC:Web", 443, "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->list(), (std::vector<ServeEntry>{{"api", 80, "127.0.0.1:3000"}, {"web", 80, "127.0.0.1:8080"}}));
  r = ApplyServe(d.path(), "web", 0, "", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->list(), (std::vector<ServeEntry>{{"api", 80, "127.0.0.1:3000"}}));
}

TEST(ApplyServe, FileErrors) {
  client::testing::TempDir d;
  // Undecodable: the error, nothing written.
  ASSERT_TRUE(base::writeFileAtomic(d.path() + "/serve.json", "{broken"));
  auto r = ApplyServe(d.path(), "web", 80, "80", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(*base::readFile(d.path() + "/serve.json"), "{broken");

  // A folder that can't take the file: the save's error.
  client::testing::TempDir d2;
  ASSERT_TRUE(base::writeFileAtomic(d2.path() + "/state", "a file, not a folder"));
  r = ApplyServe(d2.path() + "/state", "web", 80, "80", false);
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace vintrel::daemon
