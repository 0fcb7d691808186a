#include <future>

#include "client/fake_server.h"
#include "client/state.h"
#include "localclient/local_client.h"
#include "daemon/localapi.h"
#include "daemon/testutil_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace json = base::json;

// The local API of a daemon logged in to a stand-in coordination server.
struct clipAPI : servedAPI {
  using servedAPI::servedAPI;
  std::string post(const std::string& path, const std::optional<json::Value>& body) {
    auto r = lc.send(kCallTimeout, "", "POST", path, body, nullptr);
    return r ? "ok" : r.error().message();
  }
};

TEST(ClipRoutes, CopiesAndDropsReachTheCoordinationServer) {
  clipAPI a;
  a.coord.answer("/machine/clipboard", 200, "{}");
  a.coord.answer("/machine/drops", 200, "{}");
  ASSERT_TRUE(a.lc.ReportClip("hello"));
  ASSERT_TRUE(a.lc.ReportClipImage("\x89PNG"));
  auto clips = a.coord.seen("/machine/clipboard");
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].body, R"({"text":"hello"})");
  EXPECT_EQ(clips[1].body, R"({"image":"iVBORw=="})") << "the image alone";
  EXPECT_EQ(a.post("/localapi/v0/drops", json::Value{{"from", "beta"}, {"name", "a.txt"}, {"size", 3}}), "ok");
  EXPECT_EQ(a.post("/localapi/v0/drops", json::Value("not an object")), "ok") << "decoded as far as it goes";
  auto drops = a.coord.seen("/machine/drops");
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_EQ(drops[0].body, R"({"from":"beta","name":"a.txt","size":3})");
  EXPECT_EQ(drops[1].body, R"({"from":"","name":"","size":0})");

  a.coord.answer("/machine/clipboard/w1", 200, R"({"text":"from the web","at":7})");
  json::Value v;
  ASSERT_TRUE(a.lc.send(kCallTimeout, "", "GET", "/localapi/v0/clipboard/w1", std::nullopt, &v));
  EXPECT_EQ(json::compact(v), R"({"text":"from the web","at":7})");
}

// A dashboard copy whose id holds an escaped slash reaches the coordination
// server escaped once.
TEST(ClipRoutes, WebClipIdIsEscapedOnce) {
  clipAPI a;
  a.coord.answer("/machine/clipboard/a%2Fb", 200, R"({"text":"t","at":1})");
  json::Value v;
  ASSERT_TRUE(a.lc.send(kCallTimeout, "", "GET", "/localapi/v0/clipboard/a%2Fb", std::nullopt, &v));
  EXPECT_EQ(json::compact(v), R"({"text":"t","at":1})");
  auto seen = a.coord.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/machine/clipboard/a%2Fb");
}

TEST(ClipRoutes, Refusals) {
  clipAPI a(false);
  EXPECT_EQ(a.post("/localapi/v0/clipboard", std::nullopt), "EOF");
  EXPECT_EQ(a.post("/localapi/v0/clipboard", json::Value{{"image", "***"}}).substr(0, 21), "illegal base64 data a");
  EXPECT_EQ(a.post("/localapi/v0/clipboard", json::Value{{"text", "x"}}), "not logged in");
  EXPECT_EQ(a.post("/localapi/v0/drops", json::Value::object()), "not logged in");
  // Bodies over the route's limit, also past the largest body the other
  // routes take, are refused before the route reads them.
  for (size_t n : {size_t(2878120) + 1, size_t(4) << 20}) {
    json::Value big{{"text", std::string(n, 'a')}};
    EXPECT_EQ(a.post("/localapi/v0/clipboard", big),
              "the request's body is too large: this request takes at most 2878120 bytes")
        << n;
  }
  EXPECT_TRUE(a.coord.seen().empty());
}

}  // namespace
}  // namespace vintrel::daemon
