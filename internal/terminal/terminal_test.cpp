#include "terminal/terminal.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/sync.h"
#include "http/server.h"

namespace vintrel::terminal {
namespace {

// A coordination server whose terminal route records the request, answers
// as the test says and, once upgraded, hands the stream to the test.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    router.handle("GET", "/{p...}", [this](http::ServerRequest& req, http::ServerResponse& res) {
      {
        std::lock_guard l(mu);
        target = req.target;
        auth = req.headers.get("Authorization");
        upgrade = req.headers.get("Upgrade");
      }
      if (status != 101) {
        res.text(status, refusal);
        return;
      }
      res.upgrade(kUpgradeToken, [this](std::unique_ptr<http::Stream> s) {
        // A frame right behind the answer must not be lost.
        (void)s->write(std::string_view(greeting));
        {
          std::lock_guard l(mu);
          server = std::move(s);
        }
        haveServer.set();
        done.wait();
      });
    });
    srv = std::make_unique<http::Server>(router.handler());
    port = *srv->listen("127.0.0.1:0");
  }
  void TearDown() override {
    done.set();
    srv->stop(std::chrono::seconds(0));
  }
  std::string url(std::string_view path = "") { return "http://127.0.0.1:" + std::to_string(port) + std::string(path); }

  http::Router router;
  std::unique_ptr<http::Server> srv;
  uint16_t port = 0;
  int status = 101;
  std::string refusal;
  std::string greeting;
  std::mutex mu;
  std::string target, auth, upgrade;
  std::unique_ptr<http::Stream> server;
  base::Event haveServer, done;
};

TEST_F(DialTest, UpgradesAndFramesFlow) {
  greeting = std::string("\x01\x00\x00\x00\x02{}", 7);
  auto c = Dial(base::Context::background(), url("/base//"), "tok", "a/b c");
  ASSERT_TRUE(c) << c.error().message();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(target, "/base/machine/terminal/a%2Fb%20c") << "trailing slashes trimmed, the id one escaped segment";
    EXPECT_EQ(auth, "Bearer tok");
    EXPECT_EQ(upgrade, "velmora-terminal");
  }
  auto f = (*c)->Read(std::chrono::seconds(5));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->type, kFrameStart);
  EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), "{}");

  // 100 000 bytes of output leave as frames of at most 64 KiB, in order.
  std::string out(100000, 0);
  for (size_t i = 0; i < out.size(); i++) out[i] = char('a' + i % 26);
  ASSERT_TRUE((*c)->WriteData({reinterpret_cast<const uint8_t*>(out.data()), out.size()}));
  ASSERT_TRUE((*c)->WriteData({}));
  ASSERT_TRUE(haveServer.waitFor(std::chrono::seconds(5)));
  struct streamReader : Reader {
    http::Stream* s;
    base::Status readFull(void* b, size_t n) override { return s->readFull(b, n); }
  } sr;
  {
    std::lock_guard l(mu);
    sr.s = server.get();
  }
  std::string got;
  std::vector<uint8_t> buf;
  std::vector<size_t> sizes;
  while (got.size() < out.size()) {
    auto g = ReadFrame(sr, buf);
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->type, kFrameData);
    sizes.push_back(g->payload.size());
    got.append(g->payload.begin(), g->payload.end());
  }
  EXPECT_EQ(got, out);
  EXPECT_EQ(sizes, (std::vector<size_t>{65536, 100000 - 65536}));

  // Close from another thread ends a blocked read.
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (*c)->Close();
  });
  auto r = (*c)->Read(std::chrono::seconds(30));
  closer.join();
  EXPECT_FALSE(r);
}

TEST_F(DialTest, Refusals) {
  status = 403;
  refusal = "  " + std::string(600, 'n') + "  ";
  auto c = Dial(base::Context::background(), url(), "tok", "s1");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrRefused));
  auto* r = c.error().as<RefusedError>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Status, 403);
  EXPECT_EQ(r->Message, std::string(510, 'n')) << "at most 512 bytes of the body, trimmed";
  EXPECT_EQ(c.error().message(), "terminal: the coordinator refused (403): " + std::string(510, 'n'));
}

TEST(Dial, BadURLs) {
  struct Case {
    const char* name;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"no scheme", "control.example", "terminal: bad URL \"control.example\""},
      {"other scheme", "ftp://control.example", "terminal: bad URL \"ftp://control.example\""},
      {"no host", "https://", "terminal: bad URL \"https://\""},
      {"plain http to another machine", "http://192.0.2.1",
       "terminal: plain http is allowed only for a coordination server on this machine; use an https URL instead "
       "of \"http://192.0.2.1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Dial(base::Context::background(), c.url, "tok", "s1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(r.error().is(ErrRefused));
  }
}

}  // namespace
}  // namespace vintrel::terminal
