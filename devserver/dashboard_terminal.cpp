#include "devserver/dashboard_terminal.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "base/flags.h"
#include "base/json.h"
#include "http/client.h"
#include "http/upgrade.h"
#include "http/url.h"

namespace vintrel::devserver {

namespace json = base::json;
using Json = base::json::Value;
using namespace std::chrono_literals;

namespace {

// The session's frames: a type byte, a big-endian u32 length, the payload.
enum FrameType : uint8_t { kStart = 1, kData = 2, kExit = 4, kKeepAlive = 5 };
constexpr size_t kFrameHeader = 5;
constexpr size_t kMaxPayload = 65536;
// The machine ends a session that hears nothing for 90 s.
constexpr auto kKeepAliveEvery = 25s;
constexpr size_t kReadChunk = 16384;
constexpr auto kControlTimeout = 30s;
// Typed once a piped input ends, so that the shell ends with it. A line
// and not ^D: typed before the shell has set up its terminal, an end of
// input would be lost; a line waits its turn.
constexpr std::string_view kEndOfInput = "exit\n";

int fail(const std::string& msg) {
  std::cerr << "vintrel-devserver terminal: " << msg << "\n";
  return 1;
}

base::Status writeFrame(http::Stream& s, uint8_t type, std::string_view payload) {
  std::string f(kFrameHeader, '\0');
  f[0] = char(type);
  for (int i = 0; i < 4; i++) f[1 + i] = char((payload.size() >> (24 - 8 * i)) & 0xff);
  f += payload;
  return s.write(f);
}

// The terminal's size, 80 by 24 when it isn't one.
std::pair<int, int> windowSize() {
  winsize ws{};
  for (int fd : {STDOUT_FILENO, STDIN_FILENO})
    if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) return {ws.ws_col, ws.ws_row};
  return {80, 24};
}

// Keys go to the shell as typed while the session runs.
class RawMode {
 public:
  RawMode() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);
    on_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (on_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  bool on() const { return on_; }

 private:
  termios saved_{};
  bool on_ = false;
};

// Standard input to data frames, with keep-alives between, until stop is
// written to.
void pumpInput(http::Stream& s, int stop, bool tty) {
  auto nextKeepAlive = std::chrono::steady_clock::now() + kKeepAliveEvery;
  bool inputOpen = true;
  char buf[kReadChunk];
  for (;;) {
    // An ended input leaves the poll (a pipe at its end would report POLLHUP for ever).
    pollfd fds[2] = {{stop, POLLIN, 0}, {inputOpen ? STDIN_FILENO : -1, POLLIN, 0}};
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextKeepAlive - std::chrono::steady_clock::now());
    int n = poll(fds, 2, int(std::max<int64_t>(wait.count(), 0)));
    if (n < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (std::chrono::steady_clock::now() >= nextKeepAlive) {
      if (!writeFrame(s, kKeepAlive, {})) return;
      nextKeepAlive = std::chrono::steady_clock::now() + kKeepAliveEvery;
    }
    if (n <= 0 || !fds[1].revents) continue;
    ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
    if (got > 0) {
      if (!writeFrame(s, kData, std::string_view(buf, size_t(got)))) return;
    } else if (got == 0 || errno != EINTR) {
      inputOpen = false;
      if (!tty && !writeFrame(s, kData, kEndOfInput)) return;
    }
  }
}

}  // namespace

int runDashboardTerminal(std::span<const std::string> args) {
  base::FlagSet fs("vintrel-devserver terminal");
  auto& control = fs.stringFlag("control", "", "the control API's URL (\"control\" of the server's start line)");
  auto& token = fs.stringFlag("token", "", "the control token (\"token\" of the start line)");
  auto& ca = fs.stringFlag("ca", "", "the server's CA file (\"caFile\" of the start line; empty with --plain)");
  auto& user = fs.stringFlag("user", "owner@example.com", "who opens the shell, as the machine logs it");
  fs.setUsage([](const base::FlagSet& f) {
    f.write("usage: vintrel-devserver terminal --control URL --token T [--ca FILE] [--user NAME] MACHINE\n\n"
            "Opens a shell on MACHINE (its name, id or node key) as the dashboard would, here in this\n"
            "terminal, until the shell exits. The machine needs terminal sessions on (vintrel terminal on).\n\n" +
            f.defaults());
  });
  if (auto o = fs.parse(args); o != base::ParseOutcome::ok) return base::flagExitStatus(o);
  if (fs.args().size() != 1 || control.empty() || token.empty()) {
    fs.write("vintrel-devserver terminal: name one machine, and give --control and --token\n");
    fs.printUsage();
    return 2;
  }
  std::string base = control;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string& machine = fs.args()[0];
  http::Headers auth{{"Authorization", "Bearer " + token}};
  http::TLSOptions tls{.caFile = ca};

  // Announce the session to the machine.
  http::Client client({.tls = tls, .timeout = kControlTimeout, .userAgent = "vintrel-devserver"});
  http::Request announce{.method = "POST",
                         .url = base + "/machines/" + http::pathEscape(machine) + "/terminal",
                         .headers = auth,
                         .body = "{}"};
  announce.headers.set("Content-Type", "application/json");
  auto got = client.request(base::Context::background(), announce);
  if (!got) return fail(got.error().message());
  auto answer = json::parse(got->body);
  if (got->status != 200) {
    std::string why = answer ? json::stringOr(*answer, "error") : "";
    return fail(fmt::format("announce the session: {} {}", got->status, why.empty() ? got->body : why));
  }
  std::string id = answer ? json::stringOr(*answer, "id") : "";
  if (id.empty()) return fail("announce the session: the answer has no id: " + got->body);
  std::cerr << fmt::format("Session {} on {}: waiting for the machine to join…\n", id, machine);

  auto stream = http::dialUpgrade(base::Context::background(),
                                  {.url = base + "/terminal/" + http::pathEscape(id),
                                   .protocol = "velmora-terminal",
                                   .headers = auth,
                                   .tls = tls,
                                   .timeout = kControlTimeout});
  if (!stream) return fail("join the session: " + stream.error().message());
  http::Stream& s = **stream;
  auto [cols, rows] = windowSize();
  if (auto st = writeFrame(s, kStart, json::compact(Json{{"user", user}, {"cols", cols}, {"rows", rows}})); !st)
    return fail("start the session: " + st.error().message());

  int stop[2];
  if (pipe(stop) != 0) return fail(fmt::format("pipe: {}", strerror(errno)));
  std::optional<Json> exit;
  bool heard = false;
  std::string problem;
  {
    RawMode raw;
    std::thread input(pumpInput, std::ref(s), stop[0], raw.on());
    std::string payload;
    for (;;) {
      uint8_t head[kFrameHeader];
      if (auto st = s.readFull(head, sizeof head); !st) {
        if (!st.error().is(http::ErrEOF)) problem = st.error().message();
        break;
      }
      size_t n = size_t(head[1]) << 24 | size_t(head[2]) << 16 | size_t(head[3]) << 8 | head[4];
      if (n > kMaxPayload) {
        problem = "a frame from the machine is too large";
        break;
      }
      payload.resize(n);
      if (auto st = s.readFull(payload.data(), n); n && !st) {
        problem = st.error().message();
        break;
      }
      heard = true;
      if (head[0] == kData) {
        fwrite(payload.data(), 1, n, stdout);
        fflush(stdout);
      } else if (head[0] == kExit) {
        auto e = json::parse(payload);
        exit = e && e->is_object() ? *e : Json::object();
        break;
      }
    }
    (void)!write(stop[1], "x", 1);
    input.join();
    s.close();
  }
  close(stop[0]);
  close(stop[1]);

  if (!exit) {
    if (!heard)
      return fail("the machine didn't join the session: is it online, with terminal sessions on there "
                  "(vintrel terminal on)?" + (problem.empty() ? "" : " (" + problem + ")"));
    return fail("the session ended without the shell's exit code" + (problem.empty() ? "" : ": " + problem));
  }
  int64_t code = json::intOr(*exit, "code", -1);
  if (std::string why = json::stringOr(*exit, "error"); !why.empty()) fail(why);
  return code >= 0 && code <= 255 ? int(code) : 1;
}

}  // namespace vintrel::devserver
