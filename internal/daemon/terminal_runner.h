// Remote terminal sessions: the "terminal:<id>" features of the map, each
// dialled once through the coordination server and relayed to a shell.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/service_host.h"
#include "pty/pty.h"
#include "terminal/terminal.h"

namespace vintrel::daemon {

using namespace std::chrono_literals;

inline constexpr char kTerminalFeature[] = "terminal:";
// An id is taken again only after this long (while no session of it runs).
inline constexpr auto kTerminalSeen = 1h;
inline constexpr auto kTerminalDialTimeout = 30s;
// Output is read from the shell in chunks of this size.
inline constexpr size_t kTerminalChunk = 16384;
inline constexpr char kTerminalOffText[] = "terminal sessions were turned off on the machine";

// The session's waits; tests shorten them.
struct termTimes {
  base::Duration startWait = 60s;  // for the start frame
  base::Duration idle = 90s;       // silence from the server that ends the session
  base::Duration keepAlive = 25s;
  base::Duration pumpWait = 2s;    // for the output after the shell ended
  base::Duration stopDelay = 5s;   // from the exit frame to the end
};

// The session manager: the ids of every status's "terminal:" features,
// each run as a session of its own while the switch is on; a session ends
// when its id leaves the map, at logout, when the machine is removed and
// when the switch goes off. Its lock is never held with the service lock
// (service_host.h has the order of the locks), nor while dialling, starting
// a shell or stopping a session.
class termRunner {
 public:
  // Takes the sessions of every status from now on, shows the switch in
  // the status view and serves its routes.
  explicit termRunner(serviceHost& h);

  void take(const std::vector<std::string>& features);
  // Ends the sessions whose id which() picks.
  void end(const std::function<bool(const std::string&)>& which);
  // Saves the switch in "prefs.json" (nothing changes when that fails).
  base::Status setOn(bool on);
  bool on() const { return on_; }
  // The switch as read from "prefs.json" at start.
  void loaded(bool on) { on_ = on; }

  // One id taken from the map, from the dial to the end of its session.
  struct session {
    bool ended = false;            // told to end; a late start stops at once
    base::CancelFn cancelDial;     // while dialling
    std::function<void()> stop;    // once the connection is open
  };

  std::mutex mu;
  std::map<std::string, base::SteadyTime> seen;                  // id: when first taken
  std::map<std::string, std::shared_ptr<session>> open;          // id: its session, dial to end
  // Starts a shell (user, cols, rows); unset: pty::Start.
  std::function<base::Result<std::unique_ptr<pty::Session>>(const std::string&, int, int)> start;
  // Dials a session's connection; unset: client::DialTerminal on the state folder.
  std::function<base::Result<std::unique_ptr<terminal::Conn>>(const base::Context&, const std::string& id)> dial;
  termTimes times;

 private:
  // GET and POST terminal (feature_routes.cpp).
  void routes(apiRouter& r);
  void run(const base::Context& ctx, const std::string& id, std::shared_ptr<session> s);

  serviceHost& h_;
  std::atomic<bool> on_{false};
};

// Columns outside 2..500 become 80, rows outside 2..300 become 24.
int clampCols(int64_t cols);
int clampRows(int64_t rows);

}  // namespace vintrel::daemon
