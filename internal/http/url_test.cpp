#include "http/url.h"

#include <gtest/gtest.h>

#include "http/headers.h"
#include "http/server.h"

namespace vintrel::http {
namespace {

TEST(ParseURL, Table) {
  struct Case {
    const char* name;
    const char* in;
    bool ok;
    const char* scheme = "";
    const char* host = "";
    uint16_t port = 0;
    const char* path = "";
    const char* query = "";
  };
  const Case cases[] = {
      {"plain", "https://coord.example.com/machine/map", true, "https", "coord.example.com", 0, "/machine/map"},
      {"port and query", "http://127.0.0.1:8080/a/b?x=1&y=2#frag", true, "http", "127.0.0.1", 8080, "/a/b", "x=1&y=2"},
      {"ipv6", "https://[::1]:443/", true, "https", "::1", 443, "/"},
      {"no path", "HTTPS://Example.COM", true, "https", "example.com", 0, ""},
      {"query only", "http://h?q", true, "http", "h", 0, "", "q"},
      {"no scheme", "example.com/x", false},
      {"user info", "https://user:pw@example.com/", false},
      {"empty host", "https:///x", false},
      {"bad port", "http://h:99999/", false},
      {"empty port", "http://h:/", false},
      {"zero port", "http://h:0/", false},
      {"unbracketed ipv6", "http://::1/", false},
      {"space", "http://h/a b", false},
      {"bad ipv6", "http://[zz]/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = parseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok) << (u ? "" : u.error().message());
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
  }
}

TEST(ParseURL, Derived) {
  auto u = parseURL("https://[::1]/x?y=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->effectivePort(), 443);
  EXPECT_EQ(u->hostPort(), "[::1]");
  EXPECT_EQ(u->requestTarget(), "/x?y=1");
  EXPECT_EQ(parseURL("http://h")->requestTarget(), "/");
  EXPECT_EQ(parseURL("http://h")->effectivePort(), 80);
  EXPECT_EQ(parseURL("http://h:81/p")->str(), "http://h:81/p");
}

TEST(IsLoopbackHost, Table) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},  {"127.255.3.4", true}, {"localhost", true}, {"LocalHost.", true},
      {"::1", true},        {"[::1]", true},       {"::ffff:127.0.0.1", true},
      {"128.0.0.1", false}, {"10.0.0.1", false},   {"::2", false},      {"localhost.example.com", false},
      {"", false},          {"0.0.0.0", false},    {"100.64.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.want) << c.host;
}

TEST(Query, ValueAndEscape) {
  EXPECT_EQ(queryValue("a=1&b=x%20y&c", "b"), "x y");
  EXPECT_EQ(queryValue("a=1&b=2", "c"), "");
  EXPECT_EQ(queryValue("q=a+b", "q"), "a b");
  std::string out;
  EXPECT_FALSE(queryUnescape("%4", out));
  EXPECT_FALSE(queryUnescape("%zz", out));
  EXPECT_EQ(queryEscape("a b/c&d"), "a+b%2Fc%26d");
  EXPECT_EQ(queryValue("k=" + queryEscape("é&=?"), "k"), "é&=?");
}

TEST(Path, EscapeOneSegment) {
  EXPECT_EQ(pathEscape("a/b c"), "a%2Fb%20c");
  EXPECT_EQ(pathEscape("x?y#z%"), "x%3Fy%23z%25");
  EXPECT_EQ(pathEscape("Az09-_.~:@&=+$"), "Az09-_.~:@&=+$");
  EXPECT_EQ(pathEscape(".."), "..");
  std::string out;
  ASSERT_TRUE(pathUnescape("a%2Fb+c%20d", out));
  EXPECT_EQ(out, "a/b+c d");
  EXPECT_FALSE(pathUnescape("a%2", out));
}

TEST(SplitHostPort, Table) {
  EXPECT_EQ(*splitHostPort("127.0.0.1:41112"), (std::pair<std::string, uint16_t>{"127.0.0.1", 41112}));
  EXPECT_EQ(*splitHostPort("[::1]:0"), (std::pair<std::string, uint16_t>{"::1", 0}));
  EXPECT_EQ(*splitHostPort(":443"), (std::pair<std::string, uint16_t>{"", 443}));
  EXPECT_FALSE(splitHostPort("127.0.0.1"));
  EXPECT_FALSE(splitHostPort("::1:80"));
  EXPECT_FALSE(splitHostPort("h:70000"));
  EXPECT_FALSE(splitHostPort("h:"));
}

TEST(Headers, CaseInsensitiveAndOrdered) {
  Headers h;
  h.add("Set-Cookie", "a");
  h.add("content-type", "text/plain");
  h.add("SET-COOKIE", "b");
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  EXPECT_EQ(h.values("set-cookie"), (std::vector<std::string>{"a", "b"}));
  h.set("Set-Cookie", "c");
  EXPECT_EQ(h.values("set-cookie"), (std::vector<std::string>{"c"}));
  EXPECT_EQ(h.size(), 2u);
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("content-type"));
  EXPECT_EQ(h.get("missing"), "");
  Headers c{{"Connection", "keep-alive, Upgrade"}};
  EXPECT_TRUE(c.hasToken("connection", "upgrade"));
  EXPECT_FALSE(c.hasToken("connection", "close"));
}

}  // namespace
}  // namespace vintrel::http
