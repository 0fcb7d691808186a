#include "client/routing.h"

#include <gtest/gtest.h>

#include "client/test_util.h"

namespace vintrel::client {
namespace {

using testing::modeOf;
using testing::readAll;
using testing::TempDir;

TEST(ParseRoutes, Cases) {
  struct Case {
    const char* name;
    std::string in;
    std::vector<std::string> want;
    std::string err;
  };
  const std::string writeLike = ": write it like 192.168.1.0/24";
  const Case cases[] = {
      {"blanks empty piece and repeat", "10.0.0.0/8, ,192.168.1.0/24 , 10.0.0.0/8", {"10.0.0.0/8", "192.168.1.0/24"}, ""},
      {"sorted as text", "9.0.0.0/8,192.168.1.0/24,10.0.0.0/8", {"10.0.0.0/8", "192.168.1.0/24", "9.0.0.0/8"}, ""},
      {"host route", "192.168.1.7/32", {"192.168.1.7/32"}, ""},
      {"nothing", "", {}, ""},
      {"only separators", " , ,", {}, ""},
      {"no length", "10.0.0.1", {}, "route \"10.0.0.1\"" + writeLike},
      {"IPv6", "fd00::/64", {}, "route \"fd00::/64\"" + writeLike},
      {"IPv4-mapped IPv6", "::ffff:10.0.0.0/104", {}, "route \"::ffff:10.0.0.0/104\"" + writeLike},
      {"length too long", "10.0.0.0/33", {}, "route \"10.0.0.0/33\"" + writeLike},
      {"leading zero in length", "10.0.0.0/08", {}, "route \"10.0.0.0/08\"" + writeLike},
      {"name", "nas", {}, "route \"nas\"" + writeLike},
      {"quoted with escapes", "a\"b\tc", {}, "route \"a\\\"b\\tc\"" + writeLike},
      {"host bits", "10.1.2.3/24", {}, "route 10.1.2.3/24: use the network address, 10.1.2.0/24"},
      {"host bits checked before length 0", "1.2.3.4/0", {}, "route 1.2.3.4/0: use the network address, 0.0.0.0/0"},
      {"default route", "0.0.0.0/0", {}, "use --advertise-exit-node to offer this machine as an exit node"},
      {"contains the mesh", "100.0.0.0/8", {}, "route 100.0.0.0/8 overlaps the vintrel's own addresses"},
      {"inside the mesh", "100.64.5.0/24", {}, "route 100.64.5.0/24 overlaps the vintrel's own addresses"},
      {"first failure wins", "10.0.0.0/8,bad,100.64.0.0/10", {}, "route \"bad\"" + writeLike},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseRoutes(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Prefs, Clean) {
  struct Case {
    const char* name;
    Prefs in;
    Prefs want;
    std::string err;
  };
  Prefs flags;
  flags.advertiseExitNode = flags.rejectRoutes = flags.exitNodeStrict = true;
  const Case cases[] = {
      {"routes normalised, exit node trimmed",
       Prefs{{"192.168.1.0/24", " 10.0.0.0/8", "10.0.0.0/8"}, true, "  nas.example. \t", true, true},
       Prefs{{"10.0.0.0/8", "192.168.1.0/24"}, true, "nas.example.", true, true},
       ""},
      {"flags pass unchanged", flags, flags, ""},
      {"non-ASCII name", Prefs{{}, false, "küche", false, false}, Prefs{{}, false, "küche", false, false}, ""},
      {"253 bytes", Prefs{{}, false, std::string(253, 'a'), false, false},
       Prefs{{}, false, std::string(253, 'a'), false, false}, ""},
      {"254 bytes", Prefs{{}, false, std::string(254, 'a'), false, false}, {}, "exit node must be a machine name or address"},
      {"tab inside", Prefs{{}, false, "na\ts", false, false}, {}, "exit node must be a machine name or address"},
      {"DEL inside", Prefs{{}, false, "na\x7fs", false, false}, {}, "exit node must be a machine name or address"},
      {"bad route", Prefs{{"10.1.2.3/24"}, false, "", false, false}, {}, "route 10.1.2.3/24: use the network address, 10.1.2.0/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.in.Clean();
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Prefs, AdvertisedAndSignature) {
  Prefs zero;
  EXPECT_TRUE(zero.Advertised().empty());
  EXPECT_EQ(zero.signature(), "||false false");

  Prefs p{{"10.0.0.0/8"}, true, "nas", false, true};
  EXPECT_EQ(p.Advertised(), (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/0"}));
  EXPECT_EQ(p.signature(), "10.0.0.0/8,0.0.0.0/0|nas|false true");

  // Every field shows in the signature.
  std::vector<Prefs> variants(5, p);
  variants[0].advertiseRoutes.push_back("192.168.1.0/24");
  variants[1].advertiseExitNode = false;
  variants[2].exitNode = "nas2";
  variants[3].rejectRoutes = true;
  variants[4].exitNodeStrict = false;
  for (const auto& v : variants) EXPECT_NE(v.signature(), p.signature());
}

TEST(Prefs, FileRoundTrip) {
  TempDir tmp;
  std::string dir = tmp / "state";

  auto missing = LoadPrefs(dir);
  EXPECT_FALSE(missing.problem);
  EXPECT_EQ(missing.prefs, Prefs{});

  Prefs p{{"10.0.0.0/8", "192.168.1.0/24"}, false, "nas", false, true};
  ASSERT_TRUE(SavePrefs(dir, p));
  EXPECT_EQ(modeOf(dir + "/routing.json"), 0600);
  EXPECT_EQ(readAll(dir + "/routing.json"),
            "{\n"
            "  \"advertiseRoutes\": [\n"
            "    \"10.0.0.0/8\",\n"
            "    \"192.168.1.0/24\"\n"
            "  ],\n"
            "  \"exitNode\": \"nas\",\n"
            "  \"exitNodeStrict\": true\n"
            "}");
  auto back = LoadPrefs(dir);
  ASSERT_FALSE(back.problem);
  EXPECT_EQ(back.prefs, p);

  ASSERT_TRUE(SavePrefs(dir, Prefs{}));
  EXPECT_EQ(readAll(dir + "/routing.json"), "{}");
}

TEST(Prefs, LoadBadFiles) {
  TempDir tmp;
  std::string path = tmp / "routing.json";

  ASSERT_TRUE(base::writeFileAtomic(path, "{\"exitNode\": \"nas\","));
  auto syntax = LoadPrefs(tmp.path());
  EXPECT_TRUE(syntax.problem);
  EXPECT_EQ(syntax.prefs, Prefs{});

  // A value of the wrong type is an error, and the other fields still load.
  ASSERT_TRUE(base::writeFileAtomic(path, R"({"advertiseRoutes": ["10.0.0.0/8"], "exitNode": 7, "rejectRoutes": true})"));
  auto typed = LoadPrefs(tmp.path());
  ASSERT_TRUE(typed.problem);
  EXPECT_NE(typed.problem->message().find("exitNode must be text"), std::string::npos) << typed.problem->message();
  EXPECT_EQ(typed.prefs.advertiseRoutes, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(typed.prefs.rejectRoutes);
  EXPECT_EQ(typed.prefs.exitNode, "");
}

}  // namespace
}  // namespace vintrel::client
