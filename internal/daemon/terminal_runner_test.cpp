#include <sys/socket.h>

#include <condition_variable>
#include <deque>

#include "client/control_loop.h"
#include "daemon/testutil_test.h"
#include "http/socket.h"

namespace vintrel::daemon {
namespace {

using testing::eventually;
using testing::fixture;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A shell that writes what the test gives it and ends when told.
struct fakeShell : pty::Session {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> out;
  bool exited = false, closed = false;
  int code = 0;
  std::string input;
  std::vector<std::pair<int, int>> sizes;

  base::Status Close() override {
    std::lock_guard l(mu);
    closed = true;
    if (!exited) code = 137;
    exited = true;
    cv.notify_all();
    return {};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return !out.empty() || exited; });
    if (closed) return base::fail(base::ErrClosed);
    if (out.empty()) return base::fail(pty::ErrEOF);
    std::string& s = out.front();
    size_t n = std::min(buf.size(), s.size());
    std::copy_n(s.begin(), n, buf.begin());
    s.erase(0, n);
    if (s.empty()) out.pop_front();
    return n;
  }
  base::Status Resize(int cols, int rows) override {
    std::lock_guard l(mu);
    sizes.emplace_back(cols, rows);
    cv.notify_all();
    return {};
  }
  int Wait() override {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return exited; });
    return code;
  }
  base::Result<size_t> Write(std::span<const uint8_t> d) override {
    std::lock_guard l(mu);
    if (closed) return base::fail(base::ErrClosed);
    input.append(d.begin(), d.end());
    cv.notify_all();
    return d.size();
  }
  void print(std::string s) {
    std::lock_guard l(mu);
    out.push_back(std::move(s));
    cv.notify_all();
  }
  void exit(int c) {
    std::lock_guard l(mu);
    code = c;
    exited = true;
    cv.notify_all();
  }
  bool isClosed() {
    std::lock_guard l(mu);
    return closed;
  }
};

// The coordination server's end of one session's connection.
struct serverEnd {
  std::unique_ptr<http::Stream> s;
  std::vector<uint8_t> buf;

  struct reader : terminal::Reader {
    http::Stream* s;
    base::Status readFull(void* b, size_t n) override { return s->readFull(b, n); }
  };
  void send(uint8_t type, std::string_view payload) {
    std::vector<uint8_t> f;
    ASSERT_TRUE(terminal::encodeFrame(f, type, bytes(payload)));
    ASSERT_TRUE(s->write(f.data(), f.size()));
  }
  // The next frame other than a keep-alive; type 0 when the connection ended.
  std::pair<uint8_t, std::string> next(std::chrono::seconds limit = std::chrono::seconds(10)) {
    reader r;
    r.s = s.get();
    s->setReadDeadline(std::chrono::steady_clock::now() + limit);
    for (;;) {
      auto f = terminal::ReadFrame(r, buf);
      if (!f) return {0, f.error().message()};
      if (f->type == terminal::kFrameKeepAlive) continue;
      return {f->type, std::string(f->payload.begin(), f->payload.end())};
    }
  }
  // Reads up to the exit frame: the data seen, then the exit payload.
  std::pair<std::string, std::string> untilExit() {
    std::string data;
    for (;;) {
      auto [t, p] = next();
      if (t == terminal::kFrameData) {
        data += p;
        continue;
      }
      return {data, t == terminal::kFrameExit ? p : "no exit frame: " + p};
    }
  }
  // Whether the connection ends (within 10 s), whatever frames come first.
  bool closed() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      auto [t, why] = next();
      if (t == 0) return why != http::ErrIOTimeout.text();
    }
    return false;
  }
};

// A daemon whose sessions dial a socket pair and start fake shells.
struct termFixture : fixture {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> dials;
  std::map<std::string, std::unique_ptr<serverEnd>> servers;
  std::vector<std::shared_ptr<fakeShell>> shells;
  std::vector<std::tuple<std::string, int, int>> starts;
  std::function<base::Status(const std::string&)> dialResult = [](const std::string&) { return base::Status{}; };
  std::function<void()> onStart;
  base::Event removed;  // tells a control loop that the machine was removed

  termFixture() {
    d.terms().times.stopDelay = 200ms;
    d.terms().times.pumpWait = 500ms;
    d.terms().dial = [this](const base::Context&, const std::string& id)
        -> base::Result<std::unique_ptr<terminal::Conn>> {
      {
        std::lock_guard l(mu);
        dials.push_back(id);
      }
      if (auto r = dialResult(id); !r) return base::fail(r.error());
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return base::failf("socketpair");
      auto node = http::detail::SocketStream::adopt(fds[0]);
      auto srv = http::detail::SocketStream::adopt(fds[1]);
      {
        std::lock_guard l(mu);
        servers[id] = std::make_unique<serverEnd>(serverEnd{std::move(*srv), {}});
        cv.notify_all();
      }
      return std::make_unique<terminal::Conn>(std::move(*node));
    };
    d.terms().start = [this](const std::string& user, int cols, int rows)
        -> base::Result<std::unique_ptr<pty::Session>> {
      if (onStart) onStart();
      auto sh = std::make_shared<fakeShell>();
      {
        std::lock_guard l(mu);
        starts.emplace_back(user, cols, rows);
        shells.push_back(sh);
        cv.notify_all();
      }
      // The runner owns a session object; this one shares the fake.
      struct handle : pty::Session {
        std::shared_ptr<fakeShell> f;
        base::Status Close() override { return f->Close(); }
        base::Result<size_t> Read(std::span<uint8_t> b) override { return f->Read(b); }
        base::Status Resize(int c, int r) override { return f->Resize(c, r); }
        int Wait() override { return f->Wait(); }
        base::Result<size_t> Write(std::span<const uint8_t> b) override { return f->Write(b); }
      };
      auto h = std::make_unique<handle>();
      h->f = sh;
      return std::unique_ptr<pty::Session>(std::move(h));
    };
    EXPECT_TRUE(d.terms().setOn(true));
  }
  ~termFixture() { d.Stop(); }

  serverEnd& server(const std::string& id) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return servers.contains(id); })) << "no dial of " << id;
    return *servers[id];
  }
  std::shared_ptr<fakeShell> shell(size_t i) {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return shells.size() > i; }));
    return shells.size() > i ? shells[i] : nullptr;
  }
  size_t dialCount() {
    std::lock_guard l(mu);
    return dials.size();
  }
  size_t openCount() {
    std::lock_guard l(d.terms().mu);
    return d.terms().open.size();
  }
  // A session whose shell runs: listed in the map beside those opened
  // before, dialled, started, and its start frame sent.
  std::vector<std::string> listed;
  std::shared_ptr<fakeShell> open(const std::string& id, int index,
                                  std::string start = R"({"user":"ann","cols":80,"rows":24})") {
    listed.push_back("terminal:" + id);
    d.terms().take(listed);
    server(id).send(terminal::kFrameStart, start);
    return shell(size_t(index));
  }
};

TEST(TerminalRunner, IdsAreTakenOnce) {
  termFixture f;
  f.dialResult = [](const std::string& id) -> base::Status {
    if (id == "flaky") return base::failf("connection refused");
    if (id == "refused")
      return base::fail(base::Error(terminal::ErrRefused, "terminal: the coordinator refused (403): no")
                            .attach(terminal::RefusedError(403, "no")));
    return {};
  };
  f.d.terms().take({"terminal:", "agent-job:x"});
  for (int i = 0; i < 10; i++) f.d.terms().take({"terminal:s1"});
  f.server("s1");
  EXPECT_TRUE(eventually([&] { return f.dialCount() == 1; }));

  // A failed dial that was no refusal is tried again while listed; a
  // refusal is not, within the hour.
  for (const char* id : {"flaky", "refused"}) {
    f.d.terms().take({"terminal:s1", std::string("terminal:") + id});
    ASSERT_TRUE(eventually([&] { return f.logged(std::string("terminal session ") + id + ": "); }));
    ASSERT_TRUE(eventually([&, id] {
      std::lock_guard l(f.d.terms().mu);
      return !f.d.terms().open.contains(id);
    }));
  }
  EXPECT_TRUE(f.logged("terminal session refused: terminal: the coordinator refused (403): no"));
  f.d.terms().take({"terminal:s1", "terminal:flaky", "terminal:refused"});
  EXPECT_TRUE(eventually([&] { return f.dialCount() == 4; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.dialCount(), 4u) << "s1, flaky twice, refused once";

  // After the hour the refused id is taken again; the one still running is not.
  f.clock.advance(kTerminalSeen + 1s);
  f.d.terms().take({"terminal:s1", "terminal:refused"});
  EXPECT_TRUE(eventually([&] { return f.dialCount() == 5; }));
  std::this_thread::sleep_for(100ms);
  std::lock_guard l(f.mu);
  EXPECT_EQ(f.dials, (std::vector<std::string>{"s1", "flaky", "refused", "flaky", "refused"}));
}

TEST(TerminalRunner, SwitchOffRefusesWithoutDialling) {
  termFixture f;
  ASSERT_TRUE(f.d.terms().setOn(false));
  f.d.terms().take({"terminal:s1"});
  EXPECT_TRUE(eventually([&] { return f.logged("terminal session s1: refused, terminal sessions are off on this machine"); }));
  EXPECT_EQ(f.dialCount(), 0u);
  EXPECT_TRUE(eventually([&] { return f.openCount() == 0; }));
}

TEST(TerminalRunner, SizesAreClamped) {
  termFixture f;
  auto sh = f.open("s1", 0, R"({"user":"ann","cols":0,"rows":1000})");
  ASSERT_TRUE(sh);
  {
    std::lock_guard l(f.mu);
    EXPECT_EQ(f.starts[0], std::make_tuple(std::string("ann"), 80, 24));
  }
  auto& srv = f.server("s1");
  srv.send(terminal::kFrameResize, "abc");
  srv.send(terminal::kFrameResize, "abcde");
  auto big = terminal::encodeResize({501, 300});
  srv.send(terminal::kFrameResize, std::string(big.begin(), big.end()));
  srv.send(terminal::kFrameData, "ls\r");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(sh->mu);
    return sh->input == "ls\r";
  }));
  std::lock_guard l(sh->mu);
  EXPECT_EQ(sh->sizes, (std::vector<std::pair<int, int>>{{80, 300}})) << "a resize of 3 or 5 bytes changes nothing";
  EXPECT_TRUE(f.logged("terminal session s1: opened as ann"));
}

TEST(TerminalRunner, OutputThenExitFrameThenClose) {
  termFixture f;
  auto sh = f.open("s1", 0);
  ASSERT_TRUE(sh);
  std::string big(100000, 'o');
  sh->print(big);
  sh->print("bye\r\n");
  sh->exit(3);
  auto& srv = f.server("s1");
  auto [data, exit] = srv.untilExit();
  EXPECT_EQ(data, big + "bye\r\n") << "all output comes before the exit frame";
  EXPECT_EQ(exit, R"({"code":3})");
  EXPECT_TRUE(srv.closed()) << "the connection ends a moment after the exit frame";
  EXPECT_TRUE(eventually([&] { return f.logged("terminal session s1: closed") && f.openCount() == 0; }));
  EXPECT_TRUE(sh->isClosed());
}

TEST(TerminalRunner, UnknownExitCodeIsNoSuccess) {
  termFixture f;
  auto sh = f.open("s1", 0);
  ASSERT_TRUE(sh);
  sh->exit(-1);
  EXPECT_EQ(f.server("s1").untilExit().second, R"({"code":-1})");
}

TEST(TerminalRunner, ShellThatCannotStart) {
  termFixture f;
  f.d.terms().start = [](const std::string&, int, int) -> base::Result<std::unique_ptr<pty::Session>> {
    return base::failf("no shell");
  };
  f.d.terms().take({"terminal:s1"});
  auto& srv = f.server("s1");
  srv.send(terminal::kFrameStart, R"({"user":"ann","cols":80,"rows":24})");
  EXPECT_EQ(srv.untilExit().second, R"({"code":-1,"error":"the shell couldn't start: no shell"})");
  EXPECT_TRUE(srv.closed());
  EXPECT_TRUE(f.logged("terminal session s1: start the shell: no shell"));
}

TEST(TerminalRunner, NoStartFrameSendsNothing) {
  termFixture f;
  f.d.terms().times.startWait = 200ms;
  f.d.terms().take({"terminal:s1", "terminal:s2"});
  f.server("s1").send(terminal::kFrameData, "early");
  EXPECT_TRUE(f.server("s1").closed());
  EXPECT_TRUE(f.server("s2").closed()) << "no start frame within the wait";
  std::lock_guard l(f.mu);
  EXPECT_TRUE(f.shells.empty());
}

TEST(TerminalRunner, SilentServerEndsTheSession) {
  termFixture f;
  f.d.terms().times.idle = 300ms;
  f.d.terms().times.keepAlive = 50ms;
  auto sh = f.open("s1", 0);
  ASSERT_TRUE(sh);
  // The node's keep-alives alone don't keep it open.
  EXPECT_TRUE(eventually([&] { return sh->isClosed(); }, 5000ms));
  EXPECT_TRUE(f.server("s1").closed());
}

TEST(TerminalRunner, SwitchingOffEndsEverySession) {
  termFixture f;
  auto a = f.open("s1", 0);
  auto b = f.open("s2", 1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(f.d.terms().setOn(false));
  EXPECT_TRUE(a->isClosed());
  EXPECT_TRUE(b->isClosed());
  EXPECT_TRUE(f.server("s1").closed());
  EXPECT_TRUE(f.server("s2").closed());
  EXPECT_FALSE(f.savedPrefs().terminal);

  // A start frame that comes after the switch went off.
  ASSERT_TRUE(f.d.terms().setOn(true));
  f.d.terms().take({"terminal:s3"});
  auto& srv = f.server("s3");
  ASSERT_TRUE(f.d.terms().setOn(false));
  // Switching off closes this connection before its shell can start; a
  // start frame that still got through is answered with the refusal.
  std::vector<uint8_t> frame;
  ASSERT_TRUE(terminal::encodeFrame(frame, terminal::kFrameStart, bytes("{}")));
  (void)srv.s->write(frame.data(), frame.size());
  auto [t, p] = srv.next();
  EXPECT_TRUE(t == 0 || (t == terminal::kFrameExit && p == R"({"code":-1,"error":"terminal sessions were turned off on the machine"})"))
      << int(t) << " " << p;
  std::lock_guard l(f.mu);
  EXPECT_EQ(f.shells.size(), 2u);
}

TEST(TerminalRunner, SwitchOffWhileTheShellStarts) {
  termFixture f;
  // The switch goes off between the start frame's check and the session's
  // registration: the shell must not outlive it.
  f.onStart = [&] { ASSERT_TRUE(f.d.terms().setOn(false)); };
  auto sh = f.open("s1", 0);
  ASSERT_TRUE(sh);
  EXPECT_TRUE(eventually([&] { return sh->isClosed(); }));
  EXPECT_TRUE(eventually([&] { return f.openCount() == 0; }));
}

// A running session belongs to whoever opened it on the dashboard: the
// tunnel stopping, a logout, the machine's removal and a map without its id
// leave it running, relayed both ways.
TEST(TerminalRunner, RunningSessionsOutliveTheTunnelAndTheMap) {
  struct Case {
    const char* name;
    std::function<void(termFixture&)> before;  // before the session opens
    std::function<void(termFixture&)> event;
  } cases[] = {
      {"a map without its id", nullptr, [](termFixture& f) { f.d.terms().take({"remote-desktop"}); }},
      {"the tunnel stopped", nullptr, [](termFixture& f) { ASSERT_TRUE(f.d.Down()); }},
      {"logged out", nullptr, [](termFixture& f) { ASSERT_TRUE(f.d.Logout()); }},
      {"the machine removed",
       [](termFixture& f) {
         ASSERT_TRUE(f.registered());
         f.d.backend.run = [&f](const base::Context& ctx, const client::Options&) -> base::Status {
           f.removed.wait(ctx);
           return base::fail(client::ErrMachineRemoved);
         };
         f.d.Start();
       },
       [](termFixture& f) {
         f.removed.set();
         ASSERT_TRUE(eventually([&] { return f.d.backendState() == kNeedsLogin; }));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    termFixture f;
    if (c.before) c.before(f);
    auto sh = f.open("s1", 0);
    ASSERT_TRUE(sh);
    c.event(f);
    auto& srv = f.server("s1");
    srv.send(terminal::kFrameData, "ls\r");
    EXPECT_TRUE(eventually([&] {
      std::lock_guard l(sh->mu);
      return sh->input == "ls\r";
    }));
    sh->print("still here");
    auto [t, p] = srv.next();
    EXPECT_EQ(t, terminal::kFrameData) << p;
    EXPECT_EQ(p, "still here");
    EXPECT_FALSE(sh->isClosed());
    EXPECT_EQ(f.openCount(), 1u);
  }
}

}  // namespace
}  // namespace vintrel::daemon
