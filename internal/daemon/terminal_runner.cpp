// The session manager of remote terminals.
#include "daemon/terminal_runner.h"

#include <thread>

#include "base/sync.h"
#include "client/terminal_dial.h"

namespace vintrel::daemon {

int clampCols(int64_t cols) { return cols < 2 || cols > 500 ? 80 : int(cols); }
int clampRows(int64_t rows) { return rows < 2 || rows > 300 ? 24 : int(rows); }

namespace {

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

void sendExit(terminal::Conn& c, int code, const std::string& error) {
  (void)c.Write(terminal::kFrameExit, bytes(terminal::Exit{code, error}.encode()));
}

}  // namespace

termRunner::termRunner(serviceHost& h) : h_(h) {
  h_.watchStatus([this](const client::Status& st) { take(st.features); });
  h_.addRoutes([this](apiRouter& r) { routes(r); });
  h_.addStatusPart([this](Snapshot& s, const client::Status&) { s.terminalOn = on_; });
}

void termRunner::take(const std::vector<std::string>& features) {
  std::vector<std::string> listed;
  for (const auto& f : features)
    if (f.starts_with(kTerminalFeature) && f.size() > sizeof kTerminalFeature - 1)
      listed.push_back(f.substr(sizeof kTerminalFeature - 1));

  std::vector<std::pair<std::string, std::shared_ptr<session>>> fresh;
  {
    std::lock_guard l(mu);
    auto now = h_.clock().monotonic();
    std::erase_if(seen, [&](const auto& e) {
      // A session that still runs keeps its id taken, however long it runs.
      return now - e.second > kTerminalSeen && !open.contains(e.first);
    });
    for (const auto& id : listed) {
      if (seen.contains(id) || open.contains(id)) continue;
      seen[id] = now;
      auto s = std::make_shared<session>();
      open[id] = s;
      fresh.emplace_back(id, s);
    }
  }
  // A map without a running session's id leaves it running: it ends with
  // its shell, its connection or the switch.
  for (auto& [id, s] : fresh)
    h_.startDetached([this, id, s](const base::Context& ctx) { run(ctx, id, s); });
}

void termRunner::end(const std::function<bool(const std::string&)>& which) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard l(mu);
    for (auto& [id, s] : open) {
      if (s->ended || !which(id)) continue;
      s->ended = true;
      if (s->cancelDial) stops.push_back([c = s->cancelDial] { c(); });
      if (s->stop) stops.push_back(s->stop);
    }
  }
  for (auto& stop : stops) stop();
}

base::Status termRunner::setOn(bool on) {
  VTRY(h_.changePrefs([on](Prefs& p) { p.terminal = on; }, [this, on] { on_ = on; }));
  if (!on) end([](const std::string&) { return true; });
  h_.wake();
  return {};
}

void termRunner::run(const base::Context& ctx, const std::string& id, std::shared_ptr<session> ts) {
  auto forget = [&] {
    std::lock_guard l(mu);
    if (auto it = open.find(id); it != open.end() && it->second == ts) open.erase(it);
  };
  if (!on_) {
    h_.logger()("terminal session {}: refused, terminal sessions are off on this machine", id);
    forget();
    return;
  }

  auto [dctx, cancel] = base::withTimeout(ctx, kTerminalDialTimeout);
  {
    std::lock_guard l(mu);
    if (ts->ended) cancel();
    ts->cancelDial = cancel;
  }
  auto dialed = dial ? dial(dctx, id) : client::DialTerminal(dctx, h_.stateDir(), id);
  cancel();
  if (!dialed) {
    h_.logger()("terminal session {}: {}", id, dialed.error());
    std::lock_guard l(mu);
    // A refusal keeps the id taken: the same id is not tried again within
    // the hour. Other failures are tried again while the map lists it.
    if (!dialed.error().is(terminal::ErrRefused)) seen.erase(id);
    if (auto it = open.find(id); it != open.end() && it->second == ts) open.erase(it);
    return;
  }
  std::shared_ptr<terminal::Conn> conn = std::move(*dialed);
  // Until the shell runs, ending the session means closing the connection.
  {
    std::lock_guard l(mu);
    ts->cancelDial = {};
    ts->stop = [conn] { conn->Close(); };
    if (ts->ended) conn->Close();
  }
  auto closeAll = [&] {
    conn->Close();
    forget();
  };

  auto first = conn->Read(times.startWait);
  if (!first || first->type != terminal::kFrameStart) {
    closeAll();
    return;
  }
  auto start = terminal::Start::decode(first->payload);
  if (!start) {
    closeAll();
    return;
  }
  if (!on_) {
    sendExit(*conn, -1, kTerminalOffText);
    closeAll();
    return;
  }
  int cols = clampCols(start->cols), rows = clampRows(start->rows);
  auto started = this->start ? this->start(start->user, cols, rows) : pty::Start(start->user, cols, rows);
  if (!started) {
    h_.logger()("terminal session {}: start the shell: {}", id, started.error());
    sendExit(*conn, -1, "the shell couldn't start: " + started.error().message());
    closeAll();
    return;
  }
  std::shared_ptr<pty::Session> shell = std::move(*started);
  h_.logger()("terminal session {}: opened as {}", id, start->user);

  auto stopOnce = std::make_shared<std::once_flag>();
  std::function<void()> stop = [stopOnce, shell, conn] {
    std::call_once(*stopOnce, [&] {
      shell->Close();
      conn->Close();
    });
  };
  {
    std::lock_guard l(mu);
    ts->stop = stop;
  }
  // The switch or the service's stop may have ended the session while the
  // shell started: looked at again now that the stop function is in place.
  bool endNow;
  {
    std::lock_guard l(mu);
    endNow = ts->ended;
  }
  if (endNow || !on_) stop();

  base::Event ended, pumped;
  // The exit frame is the last frame: output read after it is dropped.
  std::mutex outMu;
  bool exitSent = false;

  std::thread pump([&] {
    std::vector<uint8_t> buf(kTerminalChunk);
    for (;;) {
      auto n = shell->Read(buf);
      if (!n) break;
      std::lock_guard l(outMu);
      if (exitSent || !conn->WriteData(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    pumped.set();
  });
  std::thread watcher([&] {
    int code = shell->Wait();
    pumped.waitFor(times.pumpWait);
    {
      std::lock_guard l(outMu);
      exitSent = true;
      sendExit(*conn, code, "");
    }
    if (!ended.waitFor(times.stopDelay)) stop();
  });
  std::thread keepAlive([&] {
    while (!ended.waitFor(times.keepAlive))
      if (!conn->Write(terminal::kFrameKeepAlive, {})) return;
  });

  for (;;) {
    auto f = conn->Read(times.idle);
    if (!f) break;
    if (f->type == terminal::kFrameData) {
      if (!shell->Write(f->payload)) break;
    } else if (f->type == terminal::kFrameResize) {
      terminal::Size sz;
      if (terminal::parseResize(f->payload, sz)) (void)shell->Resize(clampCols(sz.cols), clampRows(sz.rows));
    }
  }

  ended.set();
  keepAlive.join();
  stop();
  forget();
  h_.logger()("terminal session {}: closed", id);
  watcher.join();
  pump.join();
}

}  // namespace vintrel::daemon
