// The relay path: the one connection to the relay server, its keep-alive,
// redials with back-off, and the packets that come through it.
#include "magicsock/peer.h"

namespace vintrel::magicsock {

void Conn::SetRelay(const std::string& url, const std::string& ticket) {
  bool urlChanged, ticketChanged;
  std::shared_ptr<relay::Conn> rc;
  {
    std::lock_guard l(mu_);
    urlChanged = url != relayURL_;
    ticketChanged = ticket != relayTicket_;
    relayURL_ = url;
    relayTicket_ = ticket;
    rc = relayConn_;
    if (urlChanged) {
      ++relayEpoch_;
      relayErr_.clear();  // it was the old relay's
      // A dial to the old relay is no longer wanted.
      if (relayDialCancel_) relayDialCancel_();
    }
  }
  if (urlChanged && rc) {
    rc->Close();
  } else if (ticketChanged && rc) {
    if (auto r = rc->RenewTicket(ticket); !r) relayFailed(rc, r.error());
  }
  relayWake_.notify();
}

magicsock::RelayStatus Conn::RelayStatus() {
  std::lock_guard l(mu_);
  return {relayURL_, relayConn_ != nullptr, relayErr_};
}

bool Conn::RelayUDP() {
  std::shared_ptr<relay::Conn> rc;
  {
    std::lock_guard l(mu_);
    rc = relayConn_;
  }
  return rc && rc->UDP();
}

void Conn::relayFailed(const std::shared_ptr<relay::Conn>& rc, const base::Error& e) {
  rc->Close();
  std::lock_guard l(mu_);
  if (relayConn_ == rc) relayErr_ = e.message();
}

// The back-off grows over failed dials and over connections the relay
// ended soon after its welcome. It starts again at 1 s after a connection
// that lived a while, and after a network or relay change (relayEpoch_),
// which also redials at once.
void Conn::relayLoop() {
  base::Duration backoff = 1s;
  uint64_t epoch = 0;
  for (;;) {
    std::string url, ticket;
    {
      std::lock_guard l(mu_);
      url = relayURL_;
      ticket = relayTicket_;
      if (relayEpoch_ != epoch) {
        epoch = relayEpoch_;
        backoff = 1s;
        // Its wake-up is taken by this dial; left pending it would cut the
        // next back-off short.
        relayWake_.tryTake();
      }
    }
    if (url.empty() || ticket.empty()) {
      if (!relayWake_.wait(closedCtx_)) return;
      continue;
    }
    auto [dctx, cancel] = base::withTimeout(closedCtx_, kRelayDialLimit);
    base::ScopedCancel sc(cancel);
    {
      std::lock_guard l(mu_);
      if (relayURL_ != url) continue;
      relayDialCancel_ = cancel;
    }
    auto dialed = relay::Dial(dctx, url, ticket, relay::DialOptions{.clock = clock_});
    {
      std::lock_guard l(mu_);
      relayDialCancel_ = {};
    }
    if (!dialed) {
      if (closed_) return;
      {
        std::lock_guard l(mu_);
        // The relay changed while we dialled: dial the new one at once.
        if (relayURL_ != url) continue;
        if (dialed.error().message() != relayErr_) logf_("relay {}: {} (retrying)", url, dialed.error());
        relayErr_ = dialed.error().message();
      }
      if (relayWake_.waitFor(closedCtx_, *clock_, backoff) == base::WaitResult::Canceled) return;
      backoff = std::min<base::Duration>(backoff * 2, kRelayBackoffMax);
      continue;
    }
    auto rc = *dialed;
    std::vector<outPacket> resend;
    std::string renew;
    {
      auto now = clock_->monotonic();
      std::unique_lock l(mu_);
      if (closed_) {
        l.unlock();
        rc->Close();
        return;
      }
      // The map may have moved us to another relay while we dialled: this
      // connection is not the one wanted, dial again at once.
      if (relayURL_ != url || relayTicket_.empty()) {
        l.unlock();
        rc->Close();
        continue;
      }
      if (relayTicket_ != ticket) renew = relayTicket_;
      relayConn_ = rc;
      relayErr_.clear();
      for (auto& [k, pp] : peers_) {
        auto& p = *pp;
        p.lastRelayPing = {};
        p.nextPunch = {};
        p.punchWait = {};
        if (auto init = pendingInitLocked(p, now); init && !freshLocked(p, now)) {
          resend.push_back(outPacket{*init, {}, p.key});
          p.initResends++;
        }
      }
    }
    logf_("relay {}: connected", url);
    if (!renew.empty()) {
      if (auto r = rc->RenewTicket(renew); !r) relayFailed(rc, r.error());
    }
    sendAll(resend);
    auto connectedAt = clock_->monotonic();

    auto [kctx, kcancel] = base::withCancel(closedCtx_);
    std::jthread keepAlive([this, rc, kctx = kctx] {
      while (clock_->sleep(kctx, kRelayKeepAlive)) {
        if (!rc->KeepAlive()) {
          rc->Close();
          return;
        }
      }
    });
    auto err = readRelay(rc);
    kcancel();
    keepAlive.join();
    rc->Close();

    bool moved;
    {
      std::lock_guard l(mu_);
      if (relayConn_ == rc) relayConn_.reset();
      if (closed_) return;
      relayErr_ = err.error().message();
      moved = relayEpoch_ != epoch;
    }
    logf_("relay {}: disconnected ({}); reconnecting", url, err.error());
    // A connection we closed for a network or relay change, or one that
    // lived a while, earns an immediate redial; one the relay ended soon
    // after the welcome keeps backing off, so a relay that welcomes and
    // hangs up can't make us dial in a tight loop.
    if (moved || clock_->monotonic() - connectedAt >= kRelayStable) {
      backoff = 1s;
      continue;
    }
    if (relayWake_.waitFor(closedCtx_, *clock_, backoff) == base::WaitResult::Canceled) return;
    backoff = std::min<base::Duration>(backoff * 2, kRelayBackoffMax);
  }
}

base::Status Conn::readRelay(const std::shared_ptr<relay::Conn>& rc) {
  for (;;) {
    auto f = rc->Recv();
    if (!f) return base::fail(f.error());
    Key src{f->Src};
    auto now = clock_->monotonic();
    if (f->PeerGone) {
      std::lock_guard l(mu_);
      if (auto it = peers_.find(src); it != peers_.end()) it->second->relayGoneAt = now;
      continue;
    }
    if (disco::Looks(f->Packet)) {
      handleDisco(f->Packet, {}, &src);
      continue;
    }
    std::shared_ptr<peerEndpoint> ep;
    std::vector<outPacket> out;
    {
      std::lock_guard l(mu_);
      if (auto it = peers_.find(src); it != peers_.end()) {
        it->second->lastRecv = now;
        backOnRelayLocked(*it->second);
        ep = it->second->ep;
        if (isHandshakeInit(f->Packet)) initArrivedLocked(*it->second, f->Packet, now, out);
      }
    }
    sendAll(out);
    if (ep) deliver(f->Packet, ep);
  }
}

}  // namespace vintrel::magicsock
