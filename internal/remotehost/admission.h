// Who may become the remote-desktop host's viewer: the origin of the
// viewer's page, the workspace's access rules, automatic acceptance of
// remembered machines, and the one-viewer rule with the local user's answer.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"

namespace vintrel::remotehost {

using namespace std::chrono_literals;

// How long a viewer waits for the local user's answer.
inline constexpr auto kAskWait = 60s;
// A machine whose request reached the local user and wasn't let in
// (declined, unanswered, or withdrawn while it waited) is held back: its
// next requests are refused at once for kHoldFirst, twice as long after
// each further one up to kHoldMost, so that nobody can keep putting
// prompts in front of the person. A session let in clears it; so does a
// quiet kHoldMost after the hold ended.
inline constexpr auto kHoldFirst = 1min;
inline constexpr auto kHoldMost = 1h;

using featureFn = std::function<bool(std::string_view)>;

// The viewer page's Origin against the app's own origin ("velmora://app"):
// scheme, host and port compared whole. A browser's page is also accepted
// from exactly the http(s) address it connects to (its Host). A missing,
// opaque ("null") or unreadable origin is refused.
// For an http(s) origin the Host must also name this machine (ownNames:
// its addresses and certificate names), or a page of any site whose name
// was rebound to this machine's address would pass.
bool originAllowed(std::string_view origin, std::string_view host, std::string_view appOrigin,
                   const std::vector<std::string>& ownNames);

// The host of a Host header: a name, an IPv4 address or a bracketed IPv6
// one, then at most a colon and a port number; none when it's anything
// else (a user part, a path, a port that isn't one).
std::optional<std::string_view> hostOfHeader(std::string_view host);
// A Host header ("name:port", "[v6]:port") names one of ownNames; letters
// in any case, a final dot ignored, any port.
bool hostIsOwn(std::string_view host, const std::vector<std::string>& ownNames);

// The viewer is this machine: its address is 127.0.0.1 or the host's own
// mesh address (hostAddr "ip:port").
bool viewerIsSelf(std::string_view viewerIP, std::string_view hostAddr);

// Why the workspace's access rules refuse the viewer, empty when they let
// it in. This machine itself is never refused.
std::string accessRefusal(std::string_view viewerIP, std::string_view viewerName, bool self, const featureFn& has);

// A remembered machine is let in without asking, unless it is this machine
// or the workspace asks for every session.
bool acceptsAutomatically(bool self, const std::string& fqdn, const std::vector<std::string>& allowed,
                          const featureFn& has);

// 32 lowercase hexadecimal digits from the system's random source.
std::string randomID();

// The one-viewer rule: at most one session runs, and while it does no
// request is taken. At most one request waits for the local user, and a
// machine has at most one request in at a time; a request of a remembered
// machine (automatic) is never kept out by one that waits, and the session
// it starts ends the wait of the others. A request's answer channel holds
// one value, so the local user's answer never blocks.
class gate {
 public:
  explicit gate(base::Clock& clock = base::systemClock()) : clock_(clock) {}
  // Takes a place for a new request under id from machine (its node key or
  // address; empty: unknown); false when busy, or when the machine is held
  // back and the request isn't automatic.
  bool enter(const std::string& id, const std::string& machine = "", bool automatic = false);
  // How long machine is still held back; zero when it isn't.
  base::Duration heldBack(const std::string& machine);
  // The local user's answer; an unknown id, or a second answer, changes
  // nothing.
  void decide(const std::string& id, bool allow);
  // Waits for the answer until gone ends (the viewer left: no), wait passes
  // (no) on clock, or it comes. Removes the request, and when allowed and
  // still open takes the session place for id in the same step (admit
  // returns false when the viewer went meanwhile). True: the session is
  // id's.
  bool await(const std::string& id, bool automatic, const base::Context& gone, base::Clock& clock,
             base::Duration wait, const std::function<bool()>& admit);
  // Frees the session place when id holds it.
  void finish(const std::string& id);
  // Withdraws the request id before it was awaited, holding nobody back.
  void leave(const std::string& id);
  // The running session's id, empty when none.
  std::string current();
  size_t waiting();

 private:
  struct answer {
    bool has = false;
    bool allow = false;
    base::CancelFn wake;  // ends the wait of await
    std::string machine;
    bool automatic = false;
  };
  struct hold {
    base::SteadyTime until;
    base::Duration next = kHoldFirst;  // the one after this
  };
  // The machine's request wasn't let in (under mu_).
  void holdBackLocked(const std::string& machine);

  base::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<answer>> pending_;
  std::string sess_;
  std::map<std::string, hold> held_;
};

}  // namespace vintrel::remotehost
