#include "daemon/clip_inbox.h"

#include <malloc.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "clipfilter/clipfilter.h"
#include "drop/drop.h"

namespace vintrel::daemon {

namespace {

// When they are all taken, a machine holding fewer makes room by the
// busiest one's oldest (ServerOptions::evenShares): sources share them
// evenly however fast their bodies come.
constexpr size_t kPeerMaxConnections = 32;
// One machine's share of them, and the least a body must keep sending (a
// request that trickles would hold its connection for good).
constexpr size_t kPeerConnectionsPerSource = 8;
constexpr size_t kPeerMinRateBytes = 16 << 10;
constexpr auto kPeerMinRateWindow = 20s;
constexpr size_t kClipMapFrom = 1 << 20;

int64_t unixMs(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

clipView clipView::of(const client::Status& st) {
  clipView v;
  v.name = st.self.name;
  v.fqdn = st.self.fqdn;
  v.ipv4 = st.self.ipv4;
  v.user = st.self.user;
  for (const auto& p : st.peers)
    if (!p.ipv4.empty()) v.peers[p.ipv4] = peer{p.name, p.user, p.online};
  v.features = st.features;
  return v;
}

bool clipView::has(std::string_view feature) const {
  return std::find(features.begin(), features.end(), feature) != features.end();
}

bool clipView::names(std::string_view host) const {
  std::string_view name = host;
  if (name.starts_with('[')) {
    name = name.substr(1, name.find(']') == std::string_view::npos ? name.npos : name.find(']') - 1);
  } else if (auto colon = name.rfind(':'); colon != std::string_view::npos && name.find(':') == colon) {
    name = name.substr(0, colon);
  }
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string_view full = fqdn;
  if (full.ends_with('.')) full.remove_suffix(1);
  for (std::string_view own : {std::string_view(ipv4), std::string_view(this->name), full})
    if (!own.empty() && http::equalFold(name, own)) return true;
  return false;
}

std::string browserRefusal(const http::ServerRequest& req, const clipView& v) {
  if (req.headers.has("Origin"))
    return "files and copies come from the Velmora programs on your machines, not from web pages: a request a browser "
           "sent isn't taken";
  // HTTP/1.0 clients may leave it out; browsers never do.
  std::string host = req.headers.get("Host");
  if (!host.empty() && !v.names(host))
    return fmt::format("this is {}, not {}: send files and copies to this machine's own name or mesh address",
                       v.name.empty() ? std::string("another machine") : v.name, base::quote(host));
  return "";
}

const clipView::peer* clipView::ownPeer(const std::string& ip) const {
  auto it = peers.find(ip);
  if (it == peers.end() || !it->second.online || user.empty() || it->second.user != user) return nullptr;
  return &it->second;
}

int64_t localCopyTime(int64_t now, int64_t at, int64_t sent) {
  if (sent > 0 && at > 0 && sent >= at) return now - (sent - at);
  return now;
}

bool clipStore::keep(ClipCopy& c, base::Clock& clock, bool senderWaits) {
  {
    std::lock_guard l(mu_);
    // An older copy never replaces a newer one. The same text again is a new
    // copy: the receiver's clipboard may hold another since, and only what
    // pastes it knows.
    // A copy its sender made after the newest one is newer, whatever its
    // trip; else (another sender, or this one's clock set back) the time
    // here decides.
    bool later = latest_ && !c.from.empty() && c.from == latest_->from && latest_->senderAt > 0 &&
                 c.senderAt > latest_->senderAt;
    if (later) c.at = std::max(c.at, latest_->at + 1);
    if (latest_ && !later && c.at <= latest_->at) return false;
    c.seq = nextSeq_++;
    before_ = std::move(latest_);
    latest_ = c;
    bool follows = pasters_ > 0 || (pasterSeen_ && clock.monotonic() - *pasterSeen_ < kClipAppFollows);
    if (senderWaits && follows) pending_[c.seq] = pending{};
  }
  arrived_.notify();
  return true;
}

std::optional<ClipCopy> clipStore::next(const base::Context& ctx, base::Clock& clock, uint64_t after,
                                        base::Duration wait, bool pastes) {
  base::Signal mine;
  auto sub = arrived_.subscribe([&mine] { mine.notify(); });
  auto until = clock.monotonic() + wait;
  {
    std::lock_guard l(mu_);
    if (pastes) pasters_++;
  }
  auto found = [&]() -> std::optional<ClipCopy> {
    for (;;) {
      {
        std::lock_guard l(mu_);
        int64_t oldest = unixMs(clock.now() - kClipKeep);
        if (latest_ && latest_->seq > after && latest_->at > oldest) {
          if (auto it = pending_.find(latest_->seq); pastes && it != pending_.end()) {
            it->second.taken = true;
            heard_.notify();
          }
          return latest_;
        }
      }
      auto left = until - clock.monotonic();
      if (left <= base::Duration(0)) return std::nullopt;
      if (mine.waitFor(ctx, clock, left) == base::WaitResult::Canceled) return std::nullopt;
    }
  }();
  if (pastes) {
    std::lock_guard l(mu_);
    pasters_--;
    pasterSeen_ = clock.monotonic();
  }
  return found;
}

void clipStore::answered(uint64_t seq, clipOutcome o) {
  {
    std::lock_guard l(mu_);
    // What the user's choices refuse isn't kept for anyone else either.
    if (o.status != 204 && latest_ && latest_->seq == seq) {
      latest_ = std::move(before_);
      before_.reset();
    }
    auto it = pending_.find(seq);
    if (it == pending_.end()) return;
    it->second.taken = true;
    it->second.answer = std::move(o);
  }
  heard_.notify();
}

std::optional<clipOutcome> clipStore::outcome(const base::Context& ctx, base::Clock& clock, uint64_t seq,
                                              base::Duration take, base::Duration answer) {
  base::Signal mine;
  auto sub = heard_.subscribe([&mine] { mine.notify(); });
  auto start = clock.monotonic();
  std::optional<clipOutcome> out;
  for (;;) {
    {
      std::lock_guard l(mu_);
      auto it = pending_.find(seq);
      if (it == pending_.end()) return std::nullopt;
      auto until = start + (it->second.taken ? take + answer : take);
      if (it->second.answer || ctx.done() || clock.monotonic() >= until) {
        out = std::move(it->second.answer);
        pending_.erase(it);
        return out;
      }
    }
    auto left = start + take + answer - clock.monotonic();
    (void)mine.waitFor(ctx, clock, std::min(left, take));
  }
}

void clipStore::clear() {
  std::lock_guard l(mu_);
  latest_.reset();
  before_.reset();
}

uint64_t dropFeed::add(DropNote n) {
  uint64_t seq;
  {
    std::lock_guard l(mu_);
    seq = n.seq = nextSeq_++;
    notes_.push_back(entry{std::move(n), false});
    if (notes_.size() > kDropNotesKept) notes_.pop_front();
  }
  added_.notify();
  return seq;
}

std::pair<std::vector<DropNote>, uint64_t> dropFeed::next(const base::Context& ctx, base::Clock& clock, uint32_t uid,
                                                          uint64_t after, base::Duration wait) {
  base::Signal mine;
  auto sub = added_.subscribe([&mine] { mine.notify(); });
  auto until = clock.monotonic() + wait;
  for (;;) {
    std::vector<DropNote> out;
    uint64_t last = 0;
    {
      std::lock_guard l(mu_);
      last = nextSeq_ - 1;
      for (auto& e : notes_) {
        if (e.note.seq <= after || e.note.uid != uid) continue;
        e.taken = true;
        out.push_back(e.note);
      }
    }
    if (!out.empty()) {
      taken_.notify();
      return {std::move(out), last};
    }
    auto left = until - clock.monotonic();
    if (left <= base::Duration(0)) return {{}, last};
    if (mine.waitFor(ctx, clock, left) == base::WaitResult::Canceled) return {{}, last};
  }
}

uint64_t dropFeed::last() {
  std::lock_guard l(mu_);
  return nextSeq_ - 1;
}

bool dropFeed::unclaimed(const base::Context& ctx, base::Clock& clock, uint64_t seq, base::Duration wait) {
  base::Signal mine;
  auto sub = taken_.subscribe([&mine] { mine.notify(); });
  auto until = clock.monotonic() + wait;
  for (;;) {
    {
      std::lock_guard l(mu_);
      auto it = std::find_if(notes_.begin(), notes_.end(), [&](const entry& e) { return e.note.seq == seq; });
      if (it == notes_.end()) return true;
      // The service stopping shows nothing more.
      if (it->taken || ctx.done()) return false;
      // Decided under the lock: an app that takes it from now on hears
      // that the service showed it.
      if (until - clock.monotonic() <= base::Duration(0)) {
        it->note.notified = true;
        return true;
      }
    }
    (void)mine.waitFor(ctx, clock, until - clock.monotonic());
  }
}

clipInbox::clipInbox(serviceHost& h, desktopHandoff& handoff) : h_(h), handoff_(handoff) {
  // Pictures are taken on whichever thread serves their sender. Left to
  // itself the allocator raises the size it maps directly to the largest
  // block freed, so each of those threads would keep a picture's worth of
  // memory after it; from this size up, blocks go back to the system.
  ::mallopt(M_MMAP_THRESHOLD, int(kClipMapFrom));
  h_.watchStatus([this](const client::Status& st) { sync(st); });
  h_.atWorkStop([this] { close(); });
  h_.addRoutes([this](apiRouter& r) { routes(r); });
}

void clipInbox::sync(const client::Status& st) {
  clipView v = clipView::of(st);
  std::string want;
  if (!st.self.ipv4.empty()) {
    std::string host = st.self.ipv4.find(':') != std::string::npos ? "[" + st.self.ipv4 + "]" : st.self.ipv4;
    want = host + ":" + std::to_string(listenPort.value_or(kPeerPort));
  }
  std::unique_ptr<peerPort> oldPort;
  std::shared_ptr<http::Server> oldServer;
  std::optional<std::string> fetch;
  {
    std::lock_guard l(mu_);
    // A dashboard copy is fetched once, and one seen while sharing is off
    // never later.
    if (auto w = clipfilter::WebClip(v.features); w && w->id != webID_) {
      webID_ = w->id;
      if (v.sharingOn()) fetch = w->id;
    }
    view_ = std::move(v);
    if (stopped_) want.clear();
    if (want != addr_) {
      oldPort = std::move(port_);
      oldServer = std::move(server_);
      addr_ = want;
      boundPort_ = 0;
      if (!want.empty()) {
        std::string bindTo = device ? *device : h_.tunnelInterface();
        http::ServerOptions so;
        so.maxConnections = kPeerMaxConnections;
        so.headerTimeout = kPeerHeaderWait;
        so.log = h_.logger();
        so.streamBody = [](const http::ServerRequest& req) { return drop::Streams(req) || clipStreams(req); };
        so.sourceOf = [](const http::Endpoint& remote, const http::Endpoint&) { return remote.ip; };
        so.perSource = kPeerConnectionsPerSource;
        so.busy = [](std::string_view, bool ownShare, http::ServerResponse& res) {
          res.text(503, ownShare ? "too many requests from your machine at once: send the rest when these are done\n"
                                 : "too many connections\n");
        };
        so.evenShares = true;
        so.minRateBytes = kPeerMinRateBytes;
        so.minRateWindow = kPeerMinRateWindow;
        // Web pages are turned away on their header, before any body.
        so.screen = [this](const http::ServerRequest& req, http::ServerResponse& res) {
          std::string why;
          {
            std::lock_guard l(mu_);
            why = browserRefusal(req, view_);
          }
          if (why.empty()) return true;
          res.text(403, why + "\n");
          return false;
        };
        auto server = std::make_shared<http::Server>(
            [this](http::ServerRequest& req, http::ServerResponse& res) { request(req, res); }, so);
        peerPort::Options po;
        po.addr = want;
        po.device = bindTo;
        po.server = server;
        po.handOff = [this](int fd, const std::string& source) { return handoff_.give(fd, source); };
        po.appHeldBack = [this] { return !handoff_.heldBack().empty(); };
        po.machineName = [this] {
          std::lock_guard l(mu_);
          return view_.name.empty() ? std::string("this computer") : view_.name;
        };
        po.own = [this](const std::string& ip) {
          std::lock_guard l(mu_);
          return ip == view_.ipv4 || view_.ownPeer(ip) != nullptr;
        };
        po.log = h_.logger();
        auto port = peerPort::listen(po);
        if (!port) {
          h_.logger()("drops and copies: listen {}: {}", want, port.error());
          addr_.clear();
          server->stop(base::Duration(0));
        } else {
          boundPort_ = (*port)->port();
          port_ = std::move(*port);
          server_ = std::move(server);
          // Part files of receives that a stop cut short.
          h_.startDetached([](const base::Context&) { sweepDropFolder(); });
        }
      }
    }
  }
  if (oldPort || oldServer) {
    h_.startDetached([oldPort = std::shared_ptr<peerPort>(std::move(oldPort)), oldServer](const base::Context&) {
      if (oldPort) oldPort->close();
      if (oldServer) oldServer->stop(kPeerStopGrace);
    });
  }
  if (fetch) h_.startDetached([this, id = *fetch](const base::Context& ctx) { fetchWebClip(ctx, id); });
}

void clipInbox::close() {
  std::unique_ptr<peerPort> port;
  std::shared_ptr<http::Server> server;
  {
    std::lock_guard l(mu_);
    port = std::move(port_);
    server = std::move(server_);
    addr_.clear();
    boundPort_ = 0;
    // Nobody is admitted until the next map.
    view_ = clipView{};
  }
  copies_.clear();
  if (port) port->close();
  if (server) server->stop(kPeerStopGrace);
}

void clipInbox::stop() {
  {
    std::lock_guard l(mu_);
    stopped_ = true;
  }
  close();
}

std::optional<ClipCopy> clipInbox::next(const base::Context& ctx, uint64_t after, base::Duration wait, bool pastes) {
  wait = std::clamp(wait, base::Duration(0), base::Duration(kClipWaitMost));
  return copies_.next(ctx, h_.clock(), after, wait, pastes);
}

std::pair<std::vector<DropNote>, uint64_t> clipInbox::nextDrops(const base::Context& ctx, uint32_t uid, uint64_t after,
                                                                base::Duration wait) {
  wait = std::clamp(wait, base::Duration(0), base::Duration(kClipWaitMost));
  return drops_.next(ctx, h_.clock(), uid, after, wait);
}

uint16_t clipInbox::boundPort() {
  std::lock_guard l(mu_);
  return boundPort_;
}

}  // namespace vintrel::daemon
