// The app's shared clipboard, file drops and device actions against a fake
// service, a fake window and loopback servers playing the other machines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/codec.h"
#include "base/testing/eventually.h"
#include "desktop/app.h"
#include "http/socket.h"
#include "desktop/clipboard.h"
#include "desktop/drops.h"
#include "desktop/testutil_test.h"

namespace vintrel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using base::json::Value;

// This machine is ann's; nas is ann's and online, tv is bob's, old is
// ann's but offline.
constexpr char kStatus[] = R"({"backendState":"Running","wantRunning":true,
  "self":{"name":"desk","fqdn":"desk.net.example","ipv4":"100.64.0.1","user":"ann@example.com"},
  "peers":[
    {"name":"nas","ipv4":"100.64.0.2","os":"linux","online":true,"user":"ann@example.com"},
    {"name":"tv","ipv4":"100.64.0.3","os":"linux","online":true,"user":"bob@example.com"},
    {"name":"old","ipv4":"100.64.0.4","os":"linux","online":false,"user":"ann@example.com"}],
  "features":[%s]})";

// A PNG header claiming width x height (nothing after it is read).
std::string pngHeader(uint32_t w, uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  auto be = [&](uint32_t v) {
    for (int i = 3; i >= 0; i--) s += char((v >> (8 * i)) & 0xff);
  };
  be(13);
  s += "IHDR";
  be(w);
  be(h);
  s += std::string("\x08\x06\x00\x00\x00", 5);
  be(0);  // CRC, not checked here
  return s;
}

class ClipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_unique<base::FakeClock>();
    svc = std::make_unique<FakeService>();
    shell = std::make_unique<FakeShell>();
    received.clear();
    logged.clear();
    asked.clear();
    std::string t = (fs::temp_directory_path() / "velmora-clip-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(t.data()));
    dir = t;
    peer = std::make_unique<http::Server>([this](http::ServerRequest& q, http::ServerResponse& r) {
      std::lock_guard l(mu);
      received.emplace_back(q.path, q.body);
      r.status = 204;
    });
    auto p = peer->listen("127.0.0.1:0");
    ASSERT_TRUE(p);
    peerPort = *p;
    svc->on("POST /localapi/v0/clipboard", Answer{204, ""});
  }
  void TearDown() override {
    if (app) app->shutdown();
    app.reset();
    peer->stop(0s);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void start(const std::string& features = "", std::function<void(AppOptions&)> more = nullptr) {
    std::string status = kStatus;
    status.replace(status.find("%s"), 2, features);
    svc->on("GET /localapi/v0/status", Answer{200, status});
    AppOptions o;
    o.clock = clock.get();
    o.apiBase = svc->base();
    o.tokenPath = svc->tokenPath();
    o.betaFeatures = [] { return ""; };
    o.remoteDir = dir;
    o.clipSim = "";
    // Each machine's peer routes on the loopback server, the machine's
    // address in the path.
    o.peerAddr = [this](const std::string& ip) {
      std::lock_guard l(mu);
      asked.push_back(ip);
      return fmt::format("127.0.0.1:{}/{}", peerPort, ip);
    };
    o.log = base::Logger([this](std::string_view s) {
      std::lock_guard l(mu);
      logged.emplace_back(s);
    });
    if (more) more(o);
    app = std::make_unique<App>(std::move(o));
    app->startup(shell.get());
    ASSERT_TRUE(clock->waitForSleepers(1));  // the first status is read
  }

  // Ends the app, so every send it started is done.
  void finish() { app->shutdown(); }

  std::vector<std::string> sent() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& [path, body] : received) {
      auto v = Value::parse(body);
      std::string what = base::json::stringOr(v, "image").empty()
                             ? base::json::stringOr(v, "text")
                             : fmt::format("png {}", base::base64Decode(base::json::stringOr(v, "image"))->size());
      out.push_back(path + " " + what);
    }
    return out;
  }
  std::vector<std::string> history() {
    std::vector<std::string> out;
    for (auto& s : svc->seen())
      if (s.target == "/localapi/v0/clipboard") out.push_back(s.body);
    return out;
  }
  std::vector<std::string> events(const std::string& name) {
    std::vector<std::string> out;
    for (auto& [e, v] : shell->emitted())
      if (e == name) out.push_back(v.is_string() ? v.get<std::string>() : base::json::compact(v));
    return out;
  }
  void settings(const std::function<void(RemoteSettings&)>& change) {
    RemoteFiles f(dir);
    ASSERT_TRUE(f.updateSettings(change).written);
  }

  std::unique_ptr<base::FakeClock> clock;
  std::unique_ptr<FakeService> svc;
  std::unique_ptr<FakeShell> shell;
  std::string dir;
  std::unique_ptr<http::Server> peer;
  uint16_t peerPort = 0;
  std::unique_ptr<App> app;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> received;
  std::vector<std::string> logged;
  std::vector<std::string> asked;  // the machines a copy was sent to, as it was sent
};

ClipContent text(std::string t, bool secret = false) { return ClipContent{std::move(t), "", secret, false}; }

TEST_F(ClipTest, CopiesMadeHereGoToTheOwnersOnlineMachines) {
  const std::string png = pngHeader(2, 2);
  const std::string secretLine =
      "Not shared. It looks like a secret (a key, a token or a password), so it stays on this computer.";
  struct Case {
    const char* name;
    std::string features;
    std::function<void(RemoteSettings&)> settings;
    std::vector<ClipContent> copies;
    std::vector<std::string> sent;
    size_t history;
    std::vector<std::string> skipped;
  } cases[] = {
      {"a text, to ann's online machine only", "", nullptr, {text("hello")}, {"/100.64.0.2/clip/v0 hello"}, 1, {}},
      {"what was there at start, and the same text again",
       "",
       nullptr,
       {ClipContent{"at start", "", false, true}, text("at start"), text("new"), text("new")},
       {"/100.64.0.2/clip/v0 new"},
       1,
       {}},
      {"a picture alone", "", nullptr, {ClipContent{"", png, false, false}},
       {fmt::format("/100.64.0.2/clip/v0 png {}", png.size())}, 1, {}},
      {"text and picture together go as text", "", nullptr, {ClipContent{"both", png, false, false}},
       {"/100.64.0.2/clip/v0 both"}, 1, {}},
      {"secrets stay, told once a minute",
       "",
       nullptr,
       {text("AKIAZ5GMHYJ6TCRX7QPW"), text("AKIAZ5GMHYJ6TCRX7QPX")},
       {},
       0,
       {secretLine}},
      {"a password manager's copy: nothing, not even a notice", "", nullptr, {text("AKIAZ5GMHYJ6TCRX7QPW", true)}, {},
       0, {}},
      {"whitespace only: nothing", "", nullptr, {text("   ")}, {}, 0, {}},
      {"sending switched off here", "", [](RemoteSettings& s) { s.clipboardNoSend = true; }, {text("x")}, {}, 0, {}},
      {"sharing switched off here", "", [](RemoteSettings& s) { s.clipboardOff = true; }, {text("x")}, {}, 0, {}},
      {"the workspace turned sharing off", R"("shared-clipboard-off")", nullptr, {text("x")}, {}, 0, {}},
      {"access rules without a way to nas", R"("clip-rules")", nullptr, {text("x")}, {}, 1, {}},
      {"access rules with a way to nas", R"("clip-rules","clip-to:100.64.0.2")", nullptr, {text("x")},
       {"/100.64.0.2/clip/v0 x"}, 1, {}},
      {"history off", R"("shared-clipboard-history-off")", nullptr, {text("x")}, {"/100.64.0.2/clip/v0 x"}, 0, {}},
      {"pictures not shared", R"("shared-clipboard-no-images")", nullptr, {ClipContent{"", png, false, false}}, {}, 0,
       {"Not shared. Your workspace keeps images on the computer they're copied on."}},
      {"a text, a picture, then the text again",
       "",
       nullptr,
       {text("again"), ClipContent{"", png, false, false}, text("again")},
       {"/100.64.0.2/clip/v0 again", "/100.64.0.2/clip/v0 again", fmt::format("/100.64.0.2/clip/v0 png {}", png.size())},
       3,
       {}},
      {"a picture, a text, then the picture again",
       "",
       nullptr,
       {ClipContent{"", png, false, false}, text("between"), ClipContent{"", png, false, false}},
       {"/100.64.0.2/clip/v0 between", fmt::format("/100.64.0.2/clip/v0 png {}", png.size()),
        fmt::format("/100.64.0.2/clip/v0 png {}", png.size())},
       3,
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.settings) settings(c.settings);
    start(c.features);
    for (auto& copy : c.copies) app->feature<ClipboardFeature>().clipboardCopied(copy);
    // Sends and reports run on tasks of their own: wait for those due.
    for (auto end = std::chrono::steady_clock::now() + 20s;
         (sent().size() < c.sent.size() || history().size() < c.history) && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(5ms);
    {
      std::lock_guard l(mu);
      EXPECT_EQ(asked.size(), c.sent.size());
    }
    finish();
    // Each send runs on a task of its own: in any order.
    auto got = sent();
    std::sort(got.begin(), got.end());
    std::sort(c.sent.begin(), c.sent.end());
    EXPECT_EQ(got, c.sent);
    EXPECT_EQ(history().size(), c.history);
    EXPECT_EQ(events("clip:skipped"), c.skipped);
    TearDown();
  }
}

// Copies made faster than the clock ticks still go out newest last: a
// receiver keeps only a copy newer than the one it has.
TEST_F(ClipTest, CopiesMadeWithinAMillisecondStillDifferInTime) {
  start();
  for (auto t : {"one", "two", "three"}) app->feature<ClipboardFeature>().clipboardCopied(text(t));
  for (auto end = std::chrono::steady_clock::now() + 20s; sent().size() < 3 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  finish();
  std::vector<std::pair<std::string, int64_t>> got;
  {
    std::lock_guard l(mu);
    for (auto& [path, body] : received) {
      auto v = Value::parse(body);
      got.emplace_back(base::json::stringOr(v, "text"), base::json::intOr(v, "at"));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, "one");
  EXPECT_EQ(got[2].first, "three");
  EXPECT_LT(got[0].second, got[1].second);
  EXPECT_LT(got[1].second, got[2].second);
}

// The peer closed the connection after its answer: the app closes its end
// too, rather than keep it half closed.
TEST_F(ClipTest, ClosesWhatThePeerClosed) {
  ClosingServer peerApp;
  start("", [&](AppOptions& o) { o.peerAddr = [&](const std::string&) { return peerApp.base().substr(7); }; });
  app->feature<ClipboardFeature>().clipboardCopied(text("hello"));
  uint16_t mine = peerApp.clientPort();
  ASSERT_NE(mine, 0);
  EXPECT_FALSE(staysHalfClosed(mine, peerApp.port())) << "the app's end of the connection stays half closed";
  finish();
}

TEST_F(ClipTest, CopiesFromElsewhere) {
  struct Case {
    const char* name;
    std::function<void(RemoteSettings&)> settings;
    std::string text, image;
    int64_t after;  // the copy's time after the newest copy made here (ms)
    int status;
    std::string answer;
    std::vector<std::string> written;
  } cases[] = {
      {"a newer text", nullptr, "theirs", "", 1, 204, "", {"clipboard theirs"}},
      {"older than the copy made here", nullptr, "theirs", "", -1, 204, "", {}},
      {"the same text again", nullptr, "mine", "", 1, 204, "", {}},
      {"a picture", nullptr, "", pngHeader(640, 480), 1, 204, "", {"clipboard image 33 bytes"}},
      {"a picture claiming more pixels than may be decoded", nullptr, "", pngHeader(100000, 100000), 1, 403,
       "your workspace doesn't share this image: too big", {}},
      {"a picture too wide", nullptr, "", pngHeader(16385, 1), 1, 403,
       "your workspace doesn't share this image: too big", {}},
      {"not a picture", nullptr, "", "GIF89a........................", 1, 400, "need a PNG image", {}},
      {"a text too long", nullptr, std::string(65537, 'a'), "", 1, 400, "need some text or an image", {}},
      {"nothing", nullptr, "", "", 1, 400, "need some text or an image", {}},
      {"a secret", nullptr, "AKIAZ5GMHYJ6TCRX7QPW", "", 1, 403,
       "your workspace doesn't share this copy: looks like a secret", {}},
      {"pasting switched off here", [](RemoteSettings& s) { s.clipboardNoReceive = true; }, "theirs", "", 1, 403,
       "this machine doesn't paste copies from your others", {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.settings) settings(c.settings);
    start();
    app->feature<ClipboardFeature>().clipboardCopied(text("mine"));
    int64_t madeHere =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
    clipAnswer a = app->feature<ClipboardFeature>().applyClip(c.text, c.image, madeHere + c.after);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.text, c.answer);
    std::vector<std::string> written;
    for (auto& call : shell->calls())
      if (call.starts_with("clipboard")) written.push_back(call);
    EXPECT_EQ(written, c.written);
    TearDown();
  }
}

TEST_F(ClipTest, AFailedClipboardWriteLeavesTheStateAsItWas) {
  start();
  shell->holds(ClipContent{"mine", "", false, true});
  app->feature<ClipboardFeature>().clipboardCopied(ClipContent{"mine", "", false, true});
  shell->clipboardFails = true;
  clipAnswer a = app->feature<ClipboardFeature>().applyClip("theirs", "", 1);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.text, "couldn't set the clipboard: the clipboard can't be taken");
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "mine");
  // The clipboard still holds this desktop's own copy: read again, it is
  // nothing new and goes nowhere.
  app->feature<ClipboardFeature>().clipboardCopied(text("mine"));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(asked, std::vector<std::string>{});
  }
  // The same copy comes again once the clipboard can be written.
  shell->clipboardFails = false;
  EXPECT_EQ(app->feature<ClipboardFeature>().applyClip("theirs", "", 2).status, 204);
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "theirs");
}

// The remote-desktop session and the viewer's paste read the clipboard's
// text: what it holds now, never an earlier text the app saw.
TEST_F(ClipTest, ClipboardTextIsWhatTheClipboardHoldsNow) {
  start();
  const std::string png = pngHeader(2, 2);
  shell->holds(text("typed earlier"));
  app->feature<ClipboardFeature>().clipboardCopied(text("typed earlier"));
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "typed earlier");
  // Another program copies a picture; the watcher hasn't read it yet.
  shell->holds(ClipContent{"", png, false, false});
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "") << "a picture holds no text";
  app->feature<ClipboardFeature>().clipboardCopied(ClipContent{"", png, false, false});
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "");
  // A picture from the other machines, then a text.
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
  EXPECT_EQ(app->feature<ClipboardFeature>().applyClip("", pngHeader(3, 3), now + 1).status, 204);
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "");
  EXPECT_EQ(app->feature<ClipboardFeature>().applyClip("theirs", "", now + 2).status, 204);
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "theirs");
}

TEST_F(ClipTest, SimulatorTakesCopiesWithTheSendersAgeAndNeverRunsInTheInstalledApp) {
  // The sender's clock an hour ahead: the copy is as old as the sender
  // measured, so it is newer than a copy made here 10 s ago and older than
  // one made 2 s ago.
  start();
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count();
  auto body = [&](const char* t, int64_t age) {
    int64_t ahead = now + 3600000;
    return fmt::format(R"({{"text":"{}","at":{},"sent":{}}})", t, ahead - age, ahead);
  };
  app->feature<ClipboardFeature>().clipboardCopied(text("here"));
  clock->advance(10s);
  now += 10000;
  EXPECT_EQ(app->feature<ClipboardFeature>().takeClip(body("five seconds old", 5000)).status, 204);
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "five seconds old");
  EXPECT_EQ(app->feature<ClipboardFeature>().takeClip(body("older still", 8000)).status, 204);
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "five seconds old");
  // "sent" before "at": made now.
  EXPECT_EQ(app->feature<ClipboardFeature>().takeClip(R"({"text":"now","at":5,"sent":4})").status, 204);
  EXPECT_EQ(*app->feature<ClipboardFeature>().ClipboardText(), "now");
  EXPECT_EQ(app->feature<ClipboardFeature>().takeClip("{}").text, "need some text or an image");
  EXPECT_EQ(app->feature<ClipboardFeature>().takeClip(R"({"text":"a","image":"R0lGODlh"})").text, "need a PNG image");
  app->shutdown();
  app.reset();
  clock = std::make_unique<base::FakeClock>();

  start("", [](AppOptions& o) {
    o.clipSim = "1";
    o.installedCopy = [] { return true; };
  });
  app->feature<ClipboardFeature>().clipboardCopied(text("x"));
  std::lock_guard l(mu);
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "clipboard simulator: not in the installed app; run a build of your own"),
            logged.end());
}

// -- file drops and device actions ----------------------------------------------

class DropTest : public ClipTest {
 protected:
  void SetUp() override {
    ClipTest::SetUp();
    in = fs::path(dir) / "in";
    fs::create_directories(in);
    rx.Allow = [](const std::string&) { return drop::Admission{"desk", true, ""}; };
    rx.Dir = [this]() -> base::Result<std::string> { return in.string(); };
    http::ServerOptions o;
    o.streamBody = [](const http::ServerRequest& q) { return drop::Streams(q); };
    receiver = std::make_unique<http::Server>([this](http::ServerRequest& q, http::ServerResponse& r) { rx.ServeHTTP(q, r); }, o);
    auto p = receiver->listen("127.0.0.1:0");
    ASSERT_TRUE(p);
    rxPort = *p;
  }
  void TearDown() override {
    receiver->stop(0s);
    ClipTest::TearDown();
  }
  void startDrops(const std::string& features = "") {
    start(features, [this](AppOptions& o) {
      o.dropDial = [this](const base::Context& ctx, std::string_view, std::string_view)
          -> base::Result<std::unique_ptr<http::Stream>> {
        if (hold) {
          while (!ctx.done()) std::this_thread::sleep_for(5ms);
          return base::fail(base::ErrCanceled);
        }
        VASSIGN(auto s, http::detail::dialTCP(ctx, "127.0.0.1", rxPort, std::chrono::steady_clock::now() + 5s));
        return std::unique_ptr<http::Stream>(std::move(s));
      };
      o.reveal = [this](const std::string& p) {
        std::lock_guard l(mu);
        revealed.push_back(p);
        return base::Status{};
      };
    });
  }
  // The progress events, each as "state name file/files sent/total".
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    for (auto& [e, v] : shell->emitted())
      if (e == "drop:progress")
        out.push_back(fmt::format("{} {} {}/{} {}/{}{}", base::json::stringOr(v, "state"),
                                  base::json::stringOr(v, "name"), base::json::intOr(v, "file"),
                                  base::json::intOr(v, "files"), base::json::intOr(v, "sent"),
                                  base::json::intOr(v, "total"),
                                  v.contains("error") ? " " + base::json::stringOr(v, "error") : ""));
    return out;
  }
  fs::path write(const std::string& name, const std::string& data) {
    fs::path p = fs::path(dir) / name;
    EXPECT_TRUE(base::writeFileAtomic(p.string(), data, 0644));
    return p;
  }

  fs::path in;
  drop::Receiver rx;
  std::unique_ptr<http::Server> receiver;
  uint16_t rxPort = 0;
  std::atomic<bool> hold{false};
  std::vector<std::string> revealed;
};

TEST_F(DropTest, SendingFiles) {
  startDrops();
  struct Refusal {
    const char* ip;
    std::vector<std::string> paths;
    const char* error;  // nullptr: none, and no event
  } refusals[] = {
      {"100.64.0.2", {}, nullptr},
      {"100.64.0.3", {"/etc/hostname"}, "files go to your own devices while they're online"},
      {"100.64.0.4", {"/etc/hostname"}, "files go to your own devices while they're online"},
      {"100.64.0.1", {"/etc/hostname"}, "files go to your own devices while they're online"},
  };
  for (auto& r : refusals) {
    SCOPED_TRACE(r.ip);
    auto s = app->feature<DropsFeature>().SendFiles(r.ip, r.paths);
    if (r.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), r.error);
    } else {
      EXPECT_TRUE(s);
    }
  }
  EXPECT_EQ(progress(), std::vector<std::string>{});

  // Two files, then a transfer that stops at a file that is gone.
  auto a = write("a.txt", "aaaa"), b = write("b.txt", "bbbbbb");
  auto waitFor = [&](const std::string& last) {
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      auto p = progress();
      if (!p.empty() && p.back().starts_with(last)) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  };
  ASSERT_TRUE(app->feature<DropsFeature>().SendFiles("100.64.0.2", {a.string(), b.string()}));
  ASSERT_TRUE(waitFor("done"));
  auto p = progress();
  EXPECT_EQ(p.front(), "sending a.txt 1/2 0/4");
  EXPECT_NE(std::find(p.begin(), p.end(), "sending b.txt 2/2 6/6"), p.end());
  EXPECT_EQ(p.back(), "done  2/2 10/10");
  EXPECT_EQ(*base::readFile((in / "b.txt").string()), "bbbbbb");

  size_t before = progress().size();
  std::string gone = (fs::path(dir) / "gone.txt").string();
  ASSERT_TRUE(app->feature<DropsFeature>().SendFiles("100.64.0.2", {a.string(), gone, b.string()}));
  ASSERT_TRUE(waitFor("failed"));
  p = progress();
  p.erase(p.begin(), p.begin() + long(before));
  EXPECT_EQ(std::count_if(p.begin(), p.end(), [](auto& e) { return e.find("b.txt") != std::string::npos; }), 0);
  EXPECT_TRUE(p.back().starts_with("failed gone.txt 2/3 0/0 ")) << p.back();
  EXPECT_NE(std::find(p.begin(), p.end(), "sending gone.txt 2/3 0/0"), p.end());
  app->shutdown();
}

TEST_F(DropTest, OneTransferPerMachineAndCancel) {
  startDrops();
  auto a = write("a.txt", "aaaa");
  hold = true;
  ASSERT_TRUE(app->feature<DropsFeature>().SendFiles("100.64.0.2", {a.string(), a.string()}));
  auto again = app->feature<DropsFeature>().SendFiles("100.64.0.2", {a.string()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "already sending files to nas: wait for them, or cancel");
  ASSERT_TRUE(app->feature<DropsFeature>().CancelSend("100.64.0.2"));
  for (auto end = std::chrono::steady_clock::now() + 20s;
       progress().size() < 2 && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(progress(), (std::vector<std::string>{"sending a.txt 1/2 0/4", "canceled a.txt 1/2 0/0"}));
  // The machine is free again.
  hold = false;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (app->feature<DropsFeature>().SendFiles("100.64.0.2", {a.string()})) break;
    std::this_thread::sleep_for(5ms);
  }
  TearDown();

  SetUp();
  startDrops(R"("file-drops-off")");
  auto off = app->feature<DropsFeature>().SendFiles("100.64.0.2", {a.string()});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "your workspace has turned sending files off");
}

// A page that hears a transfer has ended may send to that machine again at
// once: the machine is free before the end is told.
TEST_F(DropTest, ASendOnHearingTheEndIsTaken) {
  startDrops();
  auto a = write("a.txt", "aaaa");
  std::mutex answerMu;
  std::vector<std::string> answers;
  shell->whenEmitted([&](std::string_view e, const base::json::Value& v) {
    if (e != "drop:progress" || base::json::stringOr(v, "state") == "sending") return;
    std::lock_guard l(answerMu);
    if (!answers.empty()) return;
    auto s = app->feature<DropsFeature>().SendFiles("100.64.0.2", {a.string()});
    answers.push_back(s ? "taken" : s.error().message());
  });
  ASSERT_TRUE(app->feature<DropsFeature>().SendFiles("100.64.0.2", {a.string()}));
  ASSERT_TRUE(base::testing::eventually([&] {
    std::lock_guard l(answerMu);
    return !answers.empty();
  }));
  {
    std::lock_guard l(answerMu);
    ASSERT_EQ(answers, std::vector<std::string>{"taken"});
  }
  EXPECT_TRUE(base::testing::eventually([&] {
    auto p = progress();
    return std::count(p.begin(), p.end(), "done  1/1 4/4") == 2;
  })) << "the second transfer ends too";
  // The hook runs on the app's tasks: none may run once this test is gone.
  finish();
}

TEST_F(DropTest, DeviceActionsAndShowingAFile) {
  svc->on("POST /localapi/v0/wake", [](const http::ServerRequest& q) {
    if (q.body.find("100.64.0.4") != std::string::npos)
      return Answer{200, R"({"id":"w1","machine":"old","via":[{"machine":"nas","state":"sent"},{"machine":"desk"}]})"};
    if (q.body.find("100.64.0.9") != std::string::npos) return Answer{200, R"({"id":"w2","machine":"x"})"};
    return Answer{404, "404 page not found\n", "text/plain"};
  });
  svc->on("GET /localapi/v0/boot", Answer{200, R"([{"id":"0001","name":"Debian","current":true},{"id":"0003","name":"Windows"}])"});
  svc->on("POST /localapi/v0/restart", Answer{200, "{}"});
  startDrops();
  EXPECT_EQ(*app->feature<DropsFeature>().Wake("100.64.0.4"), (std::vector<std::string>{"nas", "desk"}));
  EXPECT_EQ(*app->feature<DropsFeature>().Wake("100.64.0.9"), std::vector<std::string>{});
  auto old = app->feature<DropsFeature>().Wake("100.64.0.5");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "update Velmora on this computer to do this");
  auto entries = app->feature<DropsFeature>().BootEntries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_TRUE((*entries)[0].current);
  ASSERT_TRUE(app->feature<DropsFeature>().Restart("0003"));
  ASSERT_TRUE(app->feature<DropsFeature>().Restart(""));
  std::vector<std::string> bodies;
  for (auto& s : svc->seen())
    if (s.target == "/localapi/v0/wake" || s.target == "/localapi/v0/restart") bodies.push_back(s.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"machine":"100.64.0.4"})", R"({"machine":"100.64.0.9"})",
                                               R"({"machine":"100.64.0.5"})", R"({"entry":"0003"})",
                                               R"({"entry":""})"}));

  // Only a file in the folder the service saves in is shown.
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", dir.c_str(), 1);
  std::string drops = dir + "/" + kDropFolder;
  for (const auto& path : {drops + "/a.txt", drops + "/sub/b.txt", dir + "/c.txt", drops + "/../c.txt"})
    EXPECT_TRUE(app->feature<DropsFeature>().ShowFile(path));
  app->feature<DropsFeature>().notificationClicked("drop-1", Value::parse(R"({"path":"/x/y.txt"})"));
  if (oldHome) {
    ::setenv("HOME", savedHome.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  std::lock_guard l(mu);
  EXPECT_EQ(revealed, (std::vector<std::string>{drops + "/a.txt", "/x/y.txt"}));
}

class RecordingNotifier final : public Notifier {
 public:
  base::Status init() override { return {}; }
  base::Status send(const std::string& id, const std::string& title, const std::string& body,
                    const Value& data) override {
    std::lock_guard l(mu);
    sent.push_back({id, title + " | " + body, base::json::compact(data)});
    return {};
  }
  struct note {
    std::string id, text, data;
  };
  std::mutex mu;
  std::vector<note> sent;
};

// The files the service saved for this user reach the page as
// "drop:received", with the notification unless the service showed it; the
// page may show them, and so may a click on their notification.
TEST_F(DropTest, FilesTheServiceSavedReachThePage) {
  const std::string saved = "/srv/ann/" + std::string(kDropFolder);
  auto drop = [&](int seq, const char* name, bool notified) {
    return fmt::format(R"({{"seq":{},"name":"{}","from":"nas","path":"{}/{}","size":{},"notified":{}}})", seq, name,
                       saved, name, seq * 10, notified);
  };
  std::string two = fmt::format(R"({{"last":5,"drops":[{},{}]}})", drop(4, "notes.txt", false), drop(5, "b (2).png", true));
  svc->on("GET /localapi/v0/drop-inbox", [two](const http::ServerRequest& q) {
    std::string after = q.queryValue("after");
    // Before the first answer the service held seq 3: never told again.
    if (after.empty()) return Answer{200, R"({"last":3,"drops":[{"seq":3,"name":"old.txt"}]})"};
    if (after == "3") return Answer{200, two};
    std::this_thread::sleep_for(20ms);  // the service's wait, made short
    return Answer{200, R"({"last":5,"drops":[]})"};
  });
  auto notifier = std::make_shared<RecordingNotifier>();
  start("", [&](AppOptions& o) {
    o.notifier = notifier;
    o.reveal = [this](const std::string& p) {
      std::lock_guard l(mu);
      revealed.push_back(p);
      return base::Status{};
    };
  });
  auto noted = [&] {
    std::lock_guard l(notifier->mu);
    return notifier->sent;
  };
  auto askedInbox = [&] {
    std::vector<std::string> asked;
    for (auto& q : svc->seen())
      if (q.target.starts_with("/localapi/v0/drop-inbox")) asked.push_back(q.target);
    return asked;
  };
  // Until the follower has asked past the last file too.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < end &&
       (events("drop:received").size() < 2 || noted().empty() || askedInbox().size() < 3);)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(events("drop:received"),
            (std::vector<std::string>{
                fmt::format(R"({{"name":"notes.txt","from":"nas","path":"{}/notes.txt","size":40}})", saved),
                fmt::format(R"({{"name":"b (2).png","from":"nas","path":"{}/b (2).png","size":50}})", saved)}));
  auto sent = noted();
  ASSERT_EQ(sent.size(), 1u) << "the service showed the second itself";
  EXPECT_EQ(sent[0].text, "notes.txt from nas | Saved in Velmora Drops");
  EXPECT_EQ(sent[0].data, fmt::format(R"({{"path":"{}/notes.txt"}})", saved));
  auto asked = askedInbox();
  ASSERT_GE(asked.size(), 3u);
  EXPECT_EQ(asked[0], "/localapi/v0/drop-inbox");
  EXPECT_EQ(asked[1], "/localapi/v0/drop-inbox?after=3&wait=45");
  EXPECT_EQ(asked[2], "/localapi/v0/drop-inbox?after=5&wait=45");

  // Files the service told of may be shown, wherever it saved them; others
  // outside this user's folder not.
  EXPECT_TRUE(app->feature<DropsFeature>().ShowFile(saved + "/b (2).png"));
  EXPECT_TRUE(app->feature<DropsFeature>().ShowFile(saved + "/old.txt"));
  app->feature<DropsFeature>().notificationClicked(sent[0].id, Value::object());
  std::lock_guard l(mu);
  EXPECT_EQ(revealed, (std::vector<std::string>{saved + "/b (2).png", saved + "/notes.txt"}));
}

// Showing a file where no file manager selects files opens its folder, and
// says what to do when that fails too.
TEST_F(DropTest, ShowingAFileWithoutAFileManager) {
  std::vector<std::string> opened;
  bool opens = true;
  start("", [&](AppOptions& o) {
    o.openFolder = [&](const std::string& folder) -> base::Status {
      std::lock_guard l(mu);
      opened.push_back(folder);
      if (!opens) return base::failf("no program opens folders");
      return {};
    };
  });
  // No session bus answers here, so nothing selects the file.
  const char* oldBus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string savedBus = oldBus ? oldBus : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
  const char* oldHome = std::getenv("HOME");
  std::string savedHome = oldHome ? oldHome : "";
  ::setenv("HOME", dir.c_str(), 1);
  std::string drops = dir + "/" + kDropFolder;
  auto shown = app->feature<DropsFeature>().ShowFile(drops + "/a.txt");
  opens = false;
  auto failed = app->feature<DropsFeature>().ShowFile(drops + "/a.txt");
  for (auto& [name, value, old] : {std::tuple{"DBUS_SESSION_BUS_ADDRESS", savedBus, oldBus},
                                   std::tuple{"HOME", savedHome, oldHome}}) {
    if (old) {
      ::setenv(name, value.c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  EXPECT_TRUE(shown) << "the folder opened";
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "can't show a.txt: no file manager here answers org.freedesktop.FileManager1 ("))
      << failed.error().message();
  EXPECT_TRUE(failed.error().message().ends_with(
      "and the folder didn't open (no program opens folders); open " + drops + " in your file manager"))
      << failed.error().message();
  std::lock_guard l(mu);
  EXPECT_EQ(opened, (std::vector<std::string>{drops, drops}));
}

// A text/uri-list as file managers drop it: only this machine's files, as paths.
TEST(DroppedFiles, OnlyThisMachinesPaths) {
  struct tc {
    const char* name;
    const char* uris;
    std::vector<std::string> want;
  } cases[] = {
      {"two files, CRLF", "file:///home/a/x.txt\r\nfile:///home/a/y%20z.png\r\n", {"/home/a/x.txt", "/home/a/y z.png"}},
      {"comment and blank line", "# from nautilus\n\nfile:///tmp/a\n", {"/tmp/a"}},
      {"localhost", "file://localhost/tmp/b\n", {"/tmp/b"}},
      {"another host's file", "file://nas/share/c\n", {}},
      {"not a file", "https://example.com/d\nsmb://nas/e\n", {}},
      {"no newline at the end", "file:///tmp/%C3%A9t%C3%A9", {"/tmp/\xC3\xA9t\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(droppedFiles(c.uris), c.want);
  }
  auto ev = filesDropped(12, 340.5, {"/tmp/a"});
  EXPECT_EQ(base::json::compact(ev), R"({"x":12,"y":340.5,"paths":["/tmp/a"]})");
}

}  // namespace
}  // namespace vintrel::desktop
