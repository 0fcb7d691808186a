// The remote-desktop hand-off: connections to TCP 41115 that belong to the
// desktop app's remote-desktop host (see peer_port.h) go to the app through
// a Unix socket beside the token files ("/run/VintrelGUI/remote-desktop.sock").
//
// The service listens there. The app registers by connecting and staying
// connected; only the installed app run by the user at the computer's
// screen is kept (the local API's desktop-app check, made on the
// connecting process), and a newer registration replaces an older one. The
// service answers a registration with one line, "ok" or "refused: " and the
// reason. Then, for every connection it hands over, it sends one byte
// ('c') carrying the connection's descriptor (SCM_RIGHTS); the app owns the
// descriptor from then on and reads the request from its first byte. The
// app answers each descriptor it took with one byte ('a') at once.
//
// The service gives the app a connection only while the app shows it is
// reading: at most kHandoffInFlight wait for their acknowledgement, and
// more are answered at once with the 503 sentence, but for those of a
// source holding at least two fewer than another (a peer flooding the port
// can't keep the others out while the app is slow); one that isn't taken
// within kHandoffTakeWait lets the app go (a stopped or hung app), and every
// connection it hadn't taken is answered then, as they are when the app
// goes or the service stops.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "daemon/handoff_wire.h"

namespace vintrel::daemon {

using namespace std::chrono_literals;

// Connections given and not yet taken by the app, at most.
inline constexpr size_t kHandoffInFlight = 16;
// How long the app may leave a connection it was given untaken.
inline constexpr auto kHandoffTakeWait = 5s;
// At the service's stop, how long the answers to connections the app
// hadn't taken may take to reach their peers.
inline constexpr auto kStopAnswersWait = 1s;

// The service's end.
class desktopHandoff {
 public:
  ~desktopHandoff();

  // Who may register, given the connecting process; empty when it may,
  // else why not. Unset: the desktop-app check (appRegistrant).
  std::function<std::string(const ucred& who, int fd)> check;
  base::Logger log;
  // Where a refused registration is logged, summed up with its source's
  // others ("uid 1001"); unset: each on log.
  std::function<void(std::string_view source, std::string_view text)> refused;

  // Listens at path (a socket left there before is replaced); the folder
  // must exist and belong to the service.
  base::Status open(const std::string& path);
  // Stops listening, removes the socket and lets the app go.
  void close();
  // Gives the connection fd, from source (its peer's address), to the
  // registered app, which owns it from then on, or answers it (untaken)
  // while the app has as many as it may wait for and source has its share
  // of them; either way it is ours no more. False, and fd left as it is,
  // when no app is there or it can't be given at once (the app is then let
  // go).
  bool give(int fd, const std::string& source = "");
  bool registered();
  // Connections given that the app hasn't taken yet.
  size_t inFlight();

  // The app at the screen is held back by its person: the process who, on
  // the connection fd, passed every check of the app, but the person's
  // confirmation couldn't be had or was refused (why: the refusal it is
  // sent). check calls it. Until a registration succeeds, or that process
  // ends, heldBack() says why, and viewers are told the person there
  // hasn't allowed the app; a knock from any other program changes none
  // of it.
  void holdBack(const ucred& who, int fd, const std::string& why);
  // Why the app at the screen is held back; empty when it isn't.
  std::string heldBack();

 private:
  struct given {
    int conn;  // our copy, closed once the app says it took it
    std::chrono::steady_clock::time_point by;
    std::string source;
  };
  void acceptLoop();
  void take(int fd);
  bool appHere();
  // With mu_ held: whether source holds at least two fewer in flight than
  // another source.
  bool underShare(const std::string& source);
  // With mu_ held: counts the app's acknowledgements.
  void readAcks();
  // With mu_ held: lets the app go; what it hadn't taken is returned to be
  // answered without the lock.
  std::deque<given> letGo();
  // Answers and closes what the app hadn't taken; with awaitSent, closes
  // only once the peers have the answers, or that long passed.
  void answer(std::deque<given> left, base::Duration awaitSent = base::Duration(0));

  std::mutex mu_;
  std::string path_;
  base::Fd listen_;
  base::Fd app_;
  std::deque<given> given_;
  base::EventFd stop_;
  // Set when a connection starts waiting for the app, so the accept loop
  // watches the time.
  base::EventFd waiting_;
  // The held-back app's process (a pidfd, which no later process can
  // take over) and why it was held back; closed when none is.
  base::Fd held_;
  std::string heldWhy_;
  std::thread acceptor_;
};

// The desktop-app check for a process registering at the hand-off socket:
// the installed app, run by the user at the screen, passing the local
// API's process checks, and still holding the connection.
std::string appRegistrant(const ucred& who, int fd);

}  // namespace vintrel::daemon
