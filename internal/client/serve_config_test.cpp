#include "client/serve_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "client/test_util.h"

namespace vintrel::client {
namespace {

using ::testing::ElementsAre;

TEST(ParseServe, NormalisesAndChecks) {
  struct tc {
    const char* name;
    std::string service;
    int64_t port;
    std::string target;
    std::string want;  // "service port target", or the error
  };
  tc cases[] = {
      {"prefix, capitals, blank", "SVC:Web ", 443, "8080", "web 443 127.0.0.1:8080"},
      {"colon and port", "web", 80, ":3000", "web 80 127.0.0.1:3000"},
      {"host name", "svc:api", 1, "localhost:3000", "api 1 localhost:3000"},
      {"IPv6 host", "api", 65535, "[::1]:8080", "api 65535 [::1]:8080"},
      {"dot in the name", "my.app", 80, "80", "--service must look like svc:web"},
      {"inner blank", "my app", 80, "80", "--service must look like svc:web"},
      {"bare prefix", "svc:", 80, "80", "--service must look like svc:web"},
      {"slash", "a/b", 80, "80", "--service must look like svc:web"},
      {"port 0", "web", 0, "80", "--tcp must be a port, like 443"},
      {"port 70000", "web", 70000, "80", "--tcp must be a port, like 443"},
      {"no port", "web", 80, "example.com", "target \"example.com\" must be a port or host:port"},
      {"empty target", "web", 80, "", "target \"\" must be a port or host:port"},
      {"port 0 in the target", "web", 80, "host:0", "target port \"0\" is invalid"},
      {"port name", "web", 80, "host:http", "target port \"http\" is invalid"},
      {"negative number", "web", 80, "-5", "target port \"-5\" is invalid"},
      {"too big", "web", 80, "99999", "target port \"99999\" is invalid"},
  };
  for (const auto& c : cases) {
    auto r = ParseServe(c.service, c.port, c.target);
    std::string got = r ? fmt::format("{} {} {}", r->service, r->port, r->target) : r.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(ServeConfig, SetRemoveAndServices) {
  ServeConfig c;
  EXPECT_FALSE(c.entries);
  c.Set("web", 443, "127.0.0.1:8080");
  c.Set("web", 443, "127.0.0.1:9090");
  c.Set("web", 80, "127.0.0.1:8080");
  c.Set("api", 80, "127.0.0.1:3000");
  EXPECT_THAT(*c.entries, ElementsAre(ServeEntry{"api", 80, "127.0.0.1:3000"}, ServeEntry{"web", 80, "127.0.0.1:8080"},
                                      ServeEntry{"web", 443, "127.0.0.1:9090"}));
  EXPECT_THAT(c.Services(), ElementsAre("api", "web"));

  // Removal compares the name in the form that was stored.
  auto r = c;
  r.Remove("svc:Web ", 80);
  EXPECT_THAT(*r.entries, ElementsAre(ServeEntry{"api", 80, "127.0.0.1:3000"}, ServeEntry{"web", 443, "127.0.0.1:9090"}));
  r = c;
  r.Remove("web", 0);
  EXPECT_THAT(*r.entries, ElementsAre(ServeEntry{"api", 80, "127.0.0.1:3000"}));
  r.Remove("api", 81);
  EXPECT_EQ(r.entries->size(), 1u);
  r.Remove("API", 80);
  EXPECT_TRUE(r.entries && r.entries->empty());
}

TEST(ServeConfig, File) {
  testing::TempDir d;
  auto none = LoadServeConfig(d.path());
  EXPECT_TRUE(none.err);
  EXPECT_FALSE(none.cfg.entries);
  EXPECT_EQ(base::json::compact(none.cfg.toJSON()), R"({"entries":null})");

  ServeConfig c;
  c.Set("web", 443, "127.0.0.1:8080");
  ASSERT_TRUE(SaveServeConfig(d.path(), c));
  EXPECT_EQ(*base::readFile(d.path() + "/serve.json"),
            "{\n  \"entries\": [\n    {\n      \"service\": \"web\",\n      \"port\": 443,\n      \"target\": "
            "\"127.0.0.1:8080\"\n    }\n  ]\n}");
  auto back = LoadServeConfig(d.path());
  EXPECT_TRUE(back.err);
  EXPECT_EQ(back.cfg, c);

  // The last entry removed: an empty list, not null.
  c.Remove("web", 0);
  ASSERT_TRUE(SaveServeConfig(d.path(), c));
  EXPECT_EQ(base::json::compact(LoadServeConfig(d.path()).cfg.toJSON()), R"({"entries":[]})");

  // A file that doesn't decode: the error, with what did.
  ASSERT_TRUE(base::writeFileAtomic(d.path() + "/serve.json",
                                    R"({"entries":[{"service":"a","port":1,"target":"x:1"},{"service":2}]})"));
  auto half = LoadServeConfig(d.path());
  EXPECT_FALSE(half.err);
  EXPECT_THAT(half.cfg.list(), ElementsAre(ServeEntry{"a", 1, "x:1"}));
  ASSERT_TRUE(base::writeFileAtomic(d.path() + "/serve.json", "{not json"));
  half = LoadServeConfig(d.path());
  EXPECT_FALSE(half.err);
  EXPECT_TRUE(half.cfg.list().empty());
}

}  // namespace
}  // namespace vintrel::client
