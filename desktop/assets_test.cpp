#include "desktop/assets.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "base/codec.h"
#include "desktop/bridge.h"
#include "desktop/browser.h"

namespace vintrel::desktop {
namespace {

TEST(Assets, OnlyTheAppsOriginAndOnlyEmbeddedFiles) {
  struct Case {
    const char* uri;
    const char* path;  // nullptr: not the app's origin
    bool found;
  };
  const Case cases[] = {
      {"velmora://app/", "/index.html", true},
      {"velmora://app/index.html?x=1#top", "/index.html", true},
      {"velmora://app/vendor/preact.mjs", "/vendor/preact.mjs", true},
      {"velmora://app/src/main.js", "/src/main.js", true},
      {"velmora://app/../../etc/passwd", "/../../etc/passwd", false},
      {"velmora://app//etc/passwd", "//etc/passwd", false},
      {"velmora://app/%2e%2e/etc/passwd", "/%2e%2e/etc/passwd", false},
      {"velmora://app/node_modules/preact/package.json", "/node_modules/preact/package.json", false},
      {"velmora://application/index.html", nullptr, false},
      {"velmora://app", nullptr, false},
      {"velmora://app.evil.example/index.html", nullptr, false},
      {"https://app/index.html", nullptr, false},
      {"file:///etc/passwd", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto p = assetPath(c.uri);
    EXPECT_EQ(isAppURI(c.uri), c.path != nullptr);
    if (!c.path) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.path);
    EXPECT_EQ(findAsset(*p) != nullptr, c.found);
  }
}

TEST(Assets, Types) {
  EXPECT_EQ(mimeType("/index.html"), "text/html");
  EXPECT_EQ(mimeType("/vendor/preact.mjs"), "text/javascript");
  EXPECT_EQ(mimeType("/assets/style.css"), "text/css");
  EXPECT_EQ(mimeType("/assets/logo.svg"), "image/svg+xml");
  EXPECT_EQ(mimeType("/x"), "application/octet-stream");
}

TEST(Assets, PolicyAllowsOnlyTheImportMapInline) {
  const Asset* index = findAsset("/index.html");
  ASSERT_NE(index, nullptr);
  std::string_view html = index->data;
  std::string_view open = "<script type=\"importmap\">";
  size_t a = html.find(open);
  ASSERT_NE(a, std::string_view::npos);
  a += open.size();
  std::string_view map = html.substr(a, html.find("</script>", a) - a);
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(map.data()), map.size(), sum);
  std::string hash = "'sha256-" + base::base64Encode(std::span<const uint8_t>(sum, sizeof sum)) + "'";
  std::string csp = contentSecurityPolicy(html);
  EXPECT_NE(csp.find("script-src 'self' " + hash + ";"), std::string::npos) << csp;
  EXPECT_NE(csp.find("frame-src 'none'"), std::string::npos);
  EXPECT_EQ(contentSecurityPolicy("<p>no map</p>").find("sha256"), std::string::npos);
}

// The viewer is a page of the window too: embedded, under the same policy
// (one import map, so one hash), and able to open its WebSocket to another
// machine's host.
TEST(Assets, ViewerPageUnderThePolicy) {
  const Asset* index = findAsset("/index.html");
  const Asset* viewer = findAsset("/viewer.html");
  ASSERT_NE(index, nullptr);
  ASSERT_NE(viewer, nullptr);
  EXPECT_NE(findAsset("/src/viewer/page.js"), nullptr);
  EXPECT_NE(findAsset("/assets/viewer.css"), nullptr);
  EXPECT_EQ(contentSecurityPolicy(viewer->data), contentSecurityPolicy(index->data));
  std::string csp = contentSecurityPolicy(index->data);
  EXPECT_NE(csp.find("connect-src 'self' ws: wss:;"), std::string::npos) << csp;
}

TEST(Bridge, PageMessages) {
  struct Case {
    const char* text;
    const char* err;  // nullptr: parsed
    PageMessage::Kind kind;
    const char* method;
    const char* args;
  };
  const Case cases[] = {
      {R"({"call":"Connect","args":[]})", nullptr, PageMessage::Kind::call, "Connect", "[]"},
      {R"({"call":"SetExitNode","args":["nas"]})", nullptr, PageMessage::Kind::call, "SetExitNode", R"(["nas"])"},
      {R"({"call":"State"})", nullptr, PageMessage::Kind::call, "State", "[]"},
      {R"({"drag":true})", nullptr, PageMessage::Kind::drag, "", "[]"},
      {R"({"call":"X","args":{"a":1}})", "X: the arguments must be a list", PageMessage::Kind::call, "", ""},
      {R"({"args":[]})", "the page sent a message without a method", PageMessage::Kind::call, "", ""},
      {"[1]", "the page sent something that isn't a message", PageMessage::Kind::call, "", ""},
      {"nonsense", "the page sent something that isn't a message", PageMessage::Kind::call, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parsePageMessage(c.text);
    if (c.err) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->method, c.method);
    EXPECT_EQ(base::json::compact(m->args), c.args);
  }
}

TEST(Browser, OnlyTheSessionsVariables) {
  std::map<std::string, std::string> env{{"DISPLAY", ":0"},
                                         {"HOME", "/home/u"},
                                         {"BROWSER", "/usr/bin/firefox"},
                                         {"LD_PRELOAD", "/tmp/evil.so"},
                                         {"PATH", "/tmp/bin:/usr/bin"},
                                         {"VELMORA_BETA", "remote-self"}};
  auto got = browserEnvironment([&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=:0", "HOME=/home/u",
                                           "BROWSER=/usr/bin/firefox"}));
}

}  // namespace
}  // namespace vintrel::desktop
