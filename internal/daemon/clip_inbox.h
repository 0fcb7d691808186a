// The service's own clipboard and file-drop inbox. On Linux the service
// takes what the owner's other machines send it itself (a machine without
// a desktop session takes them too): it listens on TCP 41115 of its mesh
// address while connected (peer_port.h), saves files dropped on it
// (drop_user.h), and keeps the newest clipboard copy from the owner's
// machines and from the dashboard for an hour, for `vintrel clipboard
// paste`, the desktop session's sharing loop and the app (GET clip-inbox).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sync.h"
#include "client/status.h"
#include "daemon/desktop_handoff.h"
#include "daemon/drop_queue.h"
#include "daemon/drop_user.h"
#include "daemon/peer_port.h"
#include "daemon/service_host.h"
#include "http/server.h"

namespace vintrel::daemon {

using namespace std::chrono_literals;

// A copy the service took from another of the owner's machines.
struct ClipCopy {
  uint64_t seq = 0;
  std::string text;
  std::string image;  // PNG bytes, empty for a text
  int64_t at = 0;     // Unix milliseconds
  std::string from;
  // When it was made on its sender's own clock (0: not said). Copies of one
  // sender are ordered by it: their times on this clock carry each one's
  // trip, and a copy made just after another may arrive sooner.
  int64_t senderAt = 0;
};

// Copies are kept this long after they were made.
inline constexpr auto kClipKeep = 1h;
// The longest wait of one clip-inbox request.
inline constexpr auto kClipWaitMost = 50s;
// "POST /clip/v0": the body, a text and an image at most.
inline constexpr size_t kClipMaxBody = 14046548;
inline constexpr size_t kClipMaxText = 65536;
inline constexpr size_t kClipMaxImage = size_t(10) << 20;
// Bodies over this (pictures: a text's body stays under it) are read one
// at a time; the others wait for their turn up to kClipBigWait, asking
// every kClipSlotPoll whether their sender is still there.
inline constexpr size_t kClipSmallBody = 512 << 10;
inline constexpr auto kClipBigWait = 30s;
inline constexpr auto kClipSlotPoll = 100ms;
// Fetching a copy waiting on the dashboard; reporting a received file.
inline constexpr auto kWebClipFetchLimit = 30s;
inline constexpr auto kDropReportLimit = 15s;
// Requests in progress get this long when the listener closes.
inline constexpr auto kPeerStopGrace = 2s;
inline constexpr char kFromDashboard[] = "the dashboard";
// A received file waits this long for the desktop app of its user to take
// it before the service shows the notification itself.
inline constexpr auto kDropAppTakes = 3s;
// Received files remembered for the app.
inline constexpr size_t kDropNotesKept = 64;

// A copy that reaches an app that pastes it waits this long for the app to
// take it (only while one follows the inbox), then this long for the app's
// answer, which goes back to the sender; together well within the
// sender's 4 s.
inline constexpr auto kClipAppTakes = 1s;
inline constexpr auto kClipAppAnswers = 2s;
// An app that pastes is taken to follow the inbox this long after it last
// asked.
inline constexpr auto kClipAppFollows = 5s;

// How the app that pasted a copy answered: 204, or a refusal with its
// sentence.
struct clipOutcome {
  int status = 204;
  std::string text;
};

// What the inbox knows of the last map: this machine and its peers.
struct clipView {
  struct peer {
    std::string name;
    std::string user;
    bool online = false;
  };
  std::string name;
  std::string fqdn;
  std::string ipv4;
  std::string user;
  std::map<std::string, peer> peers;  // by mesh IPv4
  std::vector<std::string> features;

  static clipView of(const client::Status& st);
  bool has(std::string_view feature) const;
  // Whether a request's Host (a port after it or not) names this machine:
  // its mesh address, its name or its full name.
  bool names(std::string_view host) const;
  // The online machine at ip that belongs to this machine's user.
  const peer* ownPeer(const std::string& ip) const;
  // Copies are taken (and dashboard copies fetched) here.
  bool sharingOn() const { return !user.empty() && !has("shared-clipboard-off"); }
};

// The copy's time on this machine's clock (Unix ms): its age as the
// sender measured it (sent - at), taken from now; now when that can't be
// told. The sender's clock itself is never trusted.
int64_t localCopyTime(int64_t now, int64_t at, int64_t sent);

// Why a request to the service's peer routes came from a web page and is
// refused on its header (403), empty when it didn't. A browser sends an
// Origin with every cross-site POST, and a page that rebound its own name
// to this machine sends that name as the Host; the node's own senders send
// neither.
std::string browserRefusal(const http::ServerRequest& req, const clipView& v);

// Whether a request is "POST /clip/v0" (its body is read as it comes, so
// that the route's own limit and answer hold at any size).
bool clipStreams(const http::ServerRequest& req);
// Whether bytes begin with a PNG picture's signature and header.
bool looksPNG(std::string_view b);

// The newest copy, kept for an hour. An app that pastes the copies (the
// desktop app) takes each one and answers how it went; the sender hears
// that answer, and a copy the app refused is not kept.
class clipStore {
 public:
  // Keeps c when it is newer than the newest kept copy, also when it holds
  // the same as that one (its seq is set); whether it was kept. A copy of
  // the newest one's sender is newer when its sender made it later (its
  // time here then comes after the newest one's); else the time here
  // decides. With
  // senderWaits, its sender waits for outcome.
  bool keep(ClipCopy& c, base::Clock& clock, bool senderWaits = false);
  // The newest copy after seq `after` made within the last hour, waiting up
  // to wait for one; none when the wait passed or ctx ended. With pastes,
  // the caller pastes what it gets and answers with answered.
  std::optional<ClipCopy> next(const base::Context& ctx, base::Clock& clock, uint64_t after, base::Duration wait,
                               bool pastes = false);
  // The pasting app's answer for copy seq. A refusal takes the copy back
  // out: the one before it is the newest again.
  void answered(uint64_t seq, clipOutcome o);
  // The answer for copy seq, kept just now: waits up to take for a pasting
  // app to take it (only while one follows the inbox), then up to answer
  // for its answer. None when no app took it or answered in time.
  std::optional<clipOutcome> outcome(const base::Context& ctx, base::Clock& clock, uint64_t seq, base::Duration take,
                                     base::Duration answer);
  // Forgets every copy.
  void clear();

 private:
  struct pending {
    bool taken = false;
    std::optional<clipOutcome> answer;
  };
  std::mutex mu_;
  std::optional<ClipCopy> latest_, before_;
  uint64_t nextSeq_ = 1;
  base::Signal arrived_, heard_;
  // Pasting apps waiting now, and when one last asked.
  int pasters_ = 0;
  std::optional<base::SteadyTime> pasterSeen_;
  std::map<uint64_t, pending> pending_;
};

// A file saved here, for the desktop app of the user it was saved for.
struct DropNote {
  uint64_t seq = 0;
  uint32_t uid = 0;
  std::string name;  // as saved, after any renaming
  std::string from;
  std::string path;
  uint64_t size = 0;
  // The service showed the notification: the app only tells its page.
  bool notified = false;
};

// The files received lately. The app of the user a file was saved for
// takes it and shows the notification; when no app takes it in time, the
// service shows it, so there is one notification either way.
class dropFeed {
 public:
  // Remembers a saved file (its seq is set); its seq.
  uint64_t add(DropNote n);
  // The files of uid after seq `after`, waiting up to wait for one (taken
  // by the asking app from then on), and the newest seq of all.
  std::pair<std::vector<DropNote>, uint64_t> next(const base::Context& ctx, base::Clock& clock, uint32_t uid,
                                                  uint64_t after, base::Duration wait);
  uint64_t last();
  // Waits up to wait for an app to take file seq. True when none did: the
  // caller shows the notification, and an app that takes the file later
  // hears that it was shown. False as well when ctx ends first.
  bool unclaimed(const base::Context& ctx, base::Clock& clock, uint64_t seq, base::Duration wait);

 private:
  struct entry {
    DropNote note;
    bool taken = false;
  };
  std::mutex mu_;
  std::deque<entry> notes_;
  uint64_t nextSeq_ = 1;
  base::Signal added_, taken_;
};

// The inbox (the `clips` field of Daemon): the listener, what it admits and
// the copies it keeps. Its lock is never held with the service lock.
class clipInbox {
 public:
  // Follows every status from now on and serves its local API routes;
  // remote-desktop connections on the listener's port go to handoff.
  clipInbox(serviceHost& h, desktopHandoff& handoff);

  // Listens on the status's mesh address (nowhere without one), admits its
  // machines, and fetches a copy the dashboard announces.
  void sync(const client::Status& st);
  // Stops listening and forgets every copy and machine.
  void close();
  // close() for good: the service stops, and no later status listens again.
  void stop();
  // The newest copy after seq `after`, waiting up to wait (at most 50 s);
  // with pastes, the caller answers with pasted.
  std::optional<ClipCopy> next(const base::Context& ctx, uint64_t after, base::Duration wait, bool pastes = false);
  // How the app that pasted copy seq answered (its sender hears it).
  void pasted(uint64_t seq, clipOutcome o) { copies_.answered(seq, std::move(o)); }
  // The port the listener took, 0 while none listens.
  uint16_t boundPort();
  // The files received for uid after seq `after`, waiting up to wait (at
  // most 50 s), and the newest seq; the newest seq alone.
  std::pair<std::vector<DropNote>, uint64_t> nextDrops(const base::Context& ctx, uint32_t uid, uint64_t after,
                                                       base::Duration wait);
  uint64_t lastDrop() { return drops_.last(); }

  // Unset: 41115 and the tunnel's interface from the state; tests set them
  // before the first status.
  std::optional<uint16_t> listenPort;
  std::optional<std::string> device;
  // Shows the user a notification (notifyUser when unset); tests set it.
  std::function<std::string(const dropUser& u, const std::string& title, const std::string& body)> notify;

 private:
  // The local API's clipboard, clip-inbox, drop-inbox and drops routes
  // (clip_routes.cpp).
  void routes(apiRouter& r);
  // TCP 41115's requests (peer_routes.cpp).
  void request(http::ServerRequest& req, http::ServerResponse& res);
  void receiveClip(http::ServerRequest& req, http::ServerResponse& res);
  void receiveDrop(http::ServerRequest& req, http::ServerResponse& res);
  void fetchWebClip(const base::Context& ctx, const std::string& id);

  serviceHost& h_;
  desktopHandoff& handoff_;
  clipStore copies_;
  dropFeed drops_;
  // The notification and report of each saved file.
  dropQueue afterSaves_{[this](dropQueue::job j) { h_.startDetached(std::move(j)); }};
  std::mutex mu_;
  clipView view_;
  std::string addr_;  // where the listener listens, "" for nowhere
  std::unique_ptr<peerPort> port_;
  std::shared_ptr<http::Server> server_;
  std::string webID_;  // the last dashboard copy seen
  // Held while a large copy is read and kept.
  std::timed_mutex bigCopy_;
  uint16_t boundPort_ = 0;
  bool stopped_ = false;
};

}  // namespace vintrel::daemon
