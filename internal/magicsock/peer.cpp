#include "magicsock/spray.h"

#include <algorithm>

namespace vintrel::magicsock {

namespace {

std::string ms(base::Duration d) {
  return fmt::format("{}ms", std::chrono::round<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::shared_ptr<Conn::peer> Conn::newPeerLocked(const Key& k) {
  auto p = std::make_shared<peer>();
  p->key = k;
  p->ep = std::make_shared<peerEndpoint>(k);
  p->sprayWorked = std::find(opts_.SprayPeers.begin(), opts_.SprayPeers.end(), k) != opts_.SprayPeers.end();
  return p;
}

bool Conn::sharedLocked(peer& p) {
  if (p.sharedState == peer::sharedKey::due) {
    auto s = opts_.DiscoKey.Shared(p.disco);
    p.sharedState = s ? peer::sharedKey::ok : peer::sharedKey::none;
    if (s) p.shared = *s;
  }
  return p.sharedState == peer::sharedKey::ok;
}

size_t Conn::sharedKeysForTest() {
  std::lock_guard l(mu_);
  return std::count_if(peers_.begin(), peers_.end(),
                       [](const auto& e) { return e.second->sharedState == peer::sharedKey::ok; });
}

void Conn::makeSharedKeys() {
  for (;;) {
    std::vector<std::pair<Key, disco::Public>> due;
    {
      std::lock_guard l(mu_);
      if (!sharedDue_) return;
      for (const auto& [k, p] : peers_) {
        if (p->sharedState != peer::sharedKey::due) continue;
        due.emplace_back(k, p->disco);
        if (due.size() == kSharedKeysAtOnce) break;
      }
      if (due.empty()) {
        sharedDue_ = false;
        return;
      }
    }
    std::vector<std::optional<disco::Shared>> made;
    made.reserve(due.size());
    for (const auto& [k, d] : due) {
      auto s = opts_.DiscoKey.Shared(d);
      made.push_back(s ? std::optional(*s) : std::nullopt);
    }
    std::lock_guard l(mu_);
    for (size_t i = 0; i < due.size(); ++i) {
      auto it = peers_.find(due[i].first);
      if (it == peers_.end()) continue;
      auto& p = *it->second;
      // Its disco key changed meanwhile: made again later.
      if (p.sharedState != peer::sharedKey::due || p.disco != due[i].second) continue;
      p.sharedState = made[i] ? peer::sharedKey::ok : peer::sharedKey::none;
      if (made[i]) p.shared = *made[i];
    }
  }
}

bool Conn::freshLocked(const peer& p, base::SteadyTime now) const {
  return p.best.valid() && !isZero(p.bestAt) && now - p.bestAt < kDirectFresh;
}

netip::AddrPort Conn::guessLocked(const peer& p) const {
  if (p.best.valid()) return p.best;
  for (const auto& c : p.candidates)
    for (const auto& n : localNets_)
      if (n.masked().contains(c.addr)) return c;
  if (!p.candidates.empty()) return p.candidates.front();
  return {};
}

std::vector<netip::AddrPort> Conn::addrsLocked(const peer& p) const {
  std::vector<netip::AddrPort> out = p.candidates;
  for (const auto& [a, t] : p.learned)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  if (pc6_ < 0 || v6Off_)
    std::erase_if(out, [](const netip::AddrPort& a) { return a.addr.is6() && !a.addr.is4in6(); });
  return out;
}

Conn::outPacket Conn::pingLocked(peer& p, netip::AddrPort to, base::SteadyTime now) {
  auto tx = disco::NewTxID();
  p.pending[tx] = pingInfo{to, now};
  disco::Message m{.Type = disco::kPing, .TxID = tx};
  return outPacket{disco::Seal(p.shared, discoPub_, m), to, p.key};
}

void Conn::relaySend(const Key& k, std::span<const uint8_t> pkt) {
  std::shared_ptr<relay::Conn> rc;
  {
    std::lock_guard l(mu_);
    rc = relayConn_;
  }
  if (!rc) return;
  relay::NodeKey nk = k.b;
  if (auto r = rc->Send(nk, pkt); !r) relayFailed(rc, r.error());
}

void Conn::sendAll(std::vector<outPacket>& pkts) {
  if (pkts.empty()) return;
  std::shared_ptr<relay::Conn> rc;
  {
    // Packets to a peer's adopted remote leave on its alternate socket.
    std::lock_guard l(mu_);
    rc = relayConn_;
    for (auto& o : pkts) {
      if (!o.to.valid() || o.via) continue;
      auto it = peers_.find(o.key);
      if (it != peers_.end() && it->second->alt && it->second->altRemote == o.to) o.via = it->second->alt;
    }
  }
  for (auto& o : pkts) {
    if (o.to.valid()) {
      if (o.via) {
        std::span<const uint8_t> one[1] = {o.pkt};
        writeUDPBatch(one, o.to, o.via->fd);
      } else {
        writeUDP(o.pkt, o.to);
      }
    } else if (rc) {
      if (auto r = rc->Send(o.key.b, o.pkt); !r) {
        relayFailed(rc, r.error());
        rc.reset();
      }
    }
  }
}

bool Conn::pathLocked(const peer& p, base::SteadyTime now, netip::AddrPort* dst) const {
  if (freshLocked(p, now)) {
    *dst = p.best;
    return relayConn_ && now - p.bestAt > kAlsoRelayAfter;
  }
  if (relayConn_) return true;
  *dst = guessLocked(p);
  return false;
}

// Sends WireGuard datagrams on the peer's chosen path.
void Conn::sendToPeer(const Key& k, std::span<const std::span<const uint8_t>> bufs) {
  auto now = clock_->monotonic();
  netip::AddrPort dst;
  std::shared_ptr<relay::Conn> rc;
  std::shared_ptr<altSocket> via;
  {
    std::lock_guard l(mu_);
    auto it = peers_.find(k);
    if (it == peers_.end()) return;
    auto& p = *it->second;
    for (auto b : bufs) {
      if (isHandshakeInit(b)) {
        p.lastInit.assign(b.begin(), b.end());
        p.hasInit = true;
        p.lastInitAt = now;
        p.initResends = 0;
      } else if (isHandshakeResponse(b) && !p.lastInitIn.empty() &&
                 std::equal(b.begin() + 8, b.begin() + 12, p.lastInitIn.begin() + 4)) {
        // The answer to the peer's last initiation (its receiver index is
        // that initiation's sender index).
        p.lastResp.assign(b.begin(), b.end());
        p.hasResp = true;
        p.lastRespAt = now;
        p.respResends = 0;
      }
    }
    if (pathLocked(p, now, &dst)) rc = relayConn_;
    if (p.alt && dst.valid() && dst == p.altRemote) via = p.alt;
  }
  if (rc) {
    for (auto b : bufs) {
      if (auto r = rc->Send(k.b, b); !r) {
        relayFailed(rc, r.error());
        break;
      }
    }
  }
  if (dst.valid()) writeUDPBatch(bufs, dst, via ? via->fd : -1);
}

const std::vector<uint8_t>* Conn::pendingInitLocked(const peer& p, base::SteadyTime now) const {
  if (!p.hasInit || now - p.lastInitAt > kInitResendWindow || p.lastRecv > p.lastInitAt ||
      p.initResends >= kInitResendMax)
    return nullptr;
  return &p.lastInit;
}

void Conn::initArrivedLocked(peer& p, std::span<const uint8_t> init, base::SteadyTime now,
                             std::vector<outPacket>& out) {
  if (!std::equal(init.begin(), init.end(), p.lastInitIn.begin(), p.lastInitIn.end())) {
    p.lastInitIn.assign(init.begin(), init.end());
    p.hasResp = false;
    // The same initiation came before from an address we could not tell
    // was the peer's (it came back before it pinged us from there). The
    // engine took it, and answers that address straight, bypassing the
    // peer's path: now the address is known to be the peer's, and the
    // response goes the peer's way.
    auto s = std::find_if(strangers_.begin(), strangers_.end(), [&](const strangerInit& s) {
      return !isZero(s.at) && now - s.at <= kInitResendWindow && std::equal(init.begin(), init.end(), s.init.begin());
    });
    if (s == strangers_.end()) return;
    s->at = {};
    if (auto it = peers_.find(p.key); it != peers_.end()) byAddr_[s->from] = it->second;
    if (!s->hasResp) return;
    p.lastResp.assign(s->resp.begin(), s->resp.end());
    p.hasResp = true;
    p.lastRespAt = s->respAt;
    p.respResends = 0;
  }
  // The same initiation again: the peer never got our response, and our
  // engine won't answer a replayed initiation. Repeat the response, with
  // the same limits as the peer's resends.
  if (!p.hasResp || now - p.lastRespAt > kInitResendWindow || p.respResends >= kInitResendMax) return;
  netip::AddrPort dst;
  if (pathLocked(p, now, &dst)) out.push_back(outPacket{p.lastResp, {}, p.key});
  if (dst.valid()) out.push_back(outPacket{p.lastResp, dst, p.key});
  p.respResends++;
}

void Conn::strangerInitLocked(const netip::AddrPort& from, std::span<const uint8_t> init, base::SteadyTime now) {
  auto& s = strangers_[nextStranger_++ % kStrangerInits];
  std::copy(init.begin(), init.end(), s.init.begin());
  s.from = from;
  s.at = now;
  s.hasResp = false;
}

void Conn::strangerRespLocked(const netip::AddrPort& to, std::span<const uint8_t> resp, base::SteadyTime now) {
  // The response's receiver index is the initiation's sender index.
  for (auto& s : strangers_) {
    if (isZero(s.at) || s.from != to || !std::equal(resp.begin() + 8, resp.begin() + 12, s.init.begin() + 4)) continue;
    std::copy(resp.begin(), resp.end(), s.resp.begin());
    s.hasResp = true;
    s.respAt = now;
    return;
  }
}

void Conn::learnLocked(peer& p, const netip::AddrPort& a, base::SteadyTime now) {
  if (auto it = p.learned.find(a); it != p.learned.end()) {
    it->second = now;
    return;
  }
  if (p.learned.size() >= kMaxLearned) {
    auto oldest = std::min_element(p.learned.begin(), p.learned.end(),
                                   [](const auto& x, const auto& y) { return x.second < y.second; });
    forgetLearnedLocked(p, oldest->first);
  }
  p.learned[a] = now;
}

void Conn::forgetLearnedLocked(peer& p, const netip::AddrPort& addr) {
  netip::AddrPort a = addr;  // addr may live inside p.learned
  p.learned.erase(a);
  if (a == p.best) return;
  if (auto it = byAddr_.find(a); it != byAddr_.end() && it->second.get() == &p) byAddr_.erase(it);
}

bool Conn::seenNonceLocked(std::span<const uint8_t> pkt, base::SteadyTime now) {
  while (!nonceOrder_.empty() && (now - nonceOrder_.front().first > kNonceMemory || nonceOrder_.size() > kMaxNonces)) {
    nonces_.erase(nonceOrder_.front().second);
    nonceOrder_.pop_front();
  }
  std::string n(reinterpret_cast<const char*>(pkt.data()) + 38, 12);
  if (nonces_.count(n)) return true;
  nonces_[n] = now;
  nonceOrder_.emplace_back(now, std::move(n));
  return false;
}

Conn::outPacket Conn::startPunchLocked(peer& p, base::SteadyTime now) {
  base::Duration w = std::chrono::duration_cast<base::Duration>(p.punchWait * 3 / 2);
  p.punchWait = std::min<base::Duration>(kPunchMax, std::max<base::Duration>(kPunchFirst, w));
  p.nextPunch = now + p.punchWait;
  p.punches++;
  auto addrs = addrsLocked(p);
  if (p.punches > 1) {
    auto g = guessesLocked(p);
    addrs.insert(addrs.end(), g.begin(), g.end());
  }
  Key k = p.key;
  after(p.relayLatency / 2, [this, k, addrs = std::move(addrs)] { probe(k, addrs); });
  disco::Message m{.Type = disco::kEndpoints, .Endpoints = endpoints_};
  return outPacket{disco::Seal(p.shared, discoPub_, m), {}, p.key};
}

void Conn::probe(const Key& k, const std::vector<netip::AddrPort>& addrs) {
  std::vector<outPacket> out;
  {
    auto now = clock_->monotonic();
    std::lock_guard l(mu_);
    auto it = peers_.find(k);
    if (it == peers_.end() || freshLocked(*it->second, now)) return;
    for (const auto& a : addrs) out.push_back(pingLocked(*it->second, a, now));
  }
  sendAll(out);
}

void Conn::heartbeat(base::SteadyTime now) {
  // New peers' keys first, so the data path never waits for them.
  makeSharedKeys();
  std::vector<outPacket> out;
  std::shared_ptr<sprayAttempt> spray;
  {
    std::lock_guard l(mu_);
    for (auto& [k, pp] : peers_) {
      auto& p = *pp;
      if (!sharedLocked(p)) continue;
      std::erase_if(p.pending, [&](const auto& e) { return now - e.second.sent > kPingLife; });
      std::vector<netip::AddrPort> stale;
      for (const auto& [a, t] : p.learned)
        if (now - t > kLearnedLife) stale.push_back(a);
      for (const auto& a : stale) forgetLearnedLocked(p, a);

      bool direct = freshLocked(p, now);
      if (direct) {
        p.punches = 0;
        p.sprayWait = {};
        p.altLostAt = {};
      }
      if (p.wasDirect && !direct) {
        if (relayConn_) {
          logf_("peer {}: direct path {} stopped answering; using the relay", p.key.String(), p.best);
        } else {
          logf_("peer {}: direct path {} stopped answering", p.key.String(), p.best);
        }
        p.nextPunch = {};
        p.punchWait = {};
        p.nextSpray = {};
      }
      p.wasDirect = direct;
      if (direct) {
        if (now - p.lastBestPing >= kBestPingEvery) {
          out.push_back(pingLocked(p, p.best, now));
          p.lastBestPing = now;
        }
        continue;
      }
      if (p.alt) {
        if (isZero(p.altLostAt)) p.altLostAt = now;
        if (now - p.altLostAt >= kAltGiveUp) {
          logf_("peer {}: giving up the port the path was found on", p.key.String());
          dropAltLocked(p);
        } else if (now - p.lastBestPing >= kBestPingEvery) {
          out.push_back(pingLocked(p, p.altRemote, now));
          p.lastBestPing = now;
        }
      }
      if (relayConn_) {
        if (now - p.lastRelayPing >= kRelayPingEvery) {
          p.lastRelayPing = now;
          out.push_back(pingLocked(p, {}, now));
        }
        if (opts_.NodeKey.b < p.key.b && now >= p.nextPunch && !isZero(p.relayPongAt))
          out.push_back(startPunchLocked(p, now));
        if (!spray && maySprayLocked(p, now)) spray = reserveSprayLocked(p, now);
      } else if (now - p.lastDiscover >= kDiscoverEvery) {
        p.lastDiscover = now;
        for (const auto& a : addrsLocked(p)) out.push_back(pingLocked(p, a, now));
      }
    }
  }
  sendAll(out);
  // The alternate sockets open with no lock held.
  if (spray) startSpray(spray);
}

void Conn::handleDisco(std::span<const uint8_t> pkt, netip::AddrPort src, const Key* relaySrc,
                       const std::shared_ptr<altSocket>& via) {
  disco::Public sender = disco::Looks(pkt) ? disco::Sender(pkt) : disco::Public{};
  auto now = clock_->monotonic();
  std::vector<outPacket> out;
  std::optional<sprayOutArgs> sprayOut;
  {
    std::lock_guard l(mu_);
    auto it = byDisco_.find(sender);
    if (it == byDisco_.end()) return;
    auto pp = it->second;
    auto& p = *pp;
    if (!sharedLocked(p)) return;
    if (relaySrc && p.key != *relaySrc) return;
    auto m = disco::Open(p.shared, pkt);
    if (!m) return;
    // Disco carries no sequence numbers; a packet seen before is a replay.
    if (seenNonceLocked(pkt, now)) return;
    if (relaySrc) backOnRelayLocked(p);
    if (via && !viaAltLocked(p, via, src)) return;

    switch (m->Type) {
      case disco::kPing: {
        disco::Message pong{.Type = disco::kPong, .TxID = m->TxID, .Src = src};
        out.push_back(outPacket{disco::Seal(p.shared, discoPub_, pong), src, p.key});
        if (src.valid()) {
          bool wasLearned = p.learned.count(src) > 0;
          learnLocked(p, src, now);
          byAddr_[src] = pp;
          if (!freshLocked(p, now) && (!wasLearned || now - p.lastPingBack >= kPingBackEvery)) {
            p.lastPingBack = now;
            out.push_back(pingLocked(p, src, now));
          }
        }
        break;
      }
      case disco::kPong: {
        auto pi = p.pending.find(m->TxID);
        if (pi == p.pending.end() || pi->second.to != src) break;
        auto latency = now - pi->second.sent;
        p.pending.erase(pi);
        if (!src.valid()) {
          p.relayLatency = latency;
          p.relayPongAt = now;
          break;
        }
        byAddr_[src] = pp;
        if (freshLocked(p, now)) {
          if (src == p.best) {
            p.bestLatency = latency;
            p.bestAt = now;
          } else if (latency < p.bestLatency * 7 / 10) {
            logf_("peer {}: faster direct path {} ({})", p.key.String(), src, ms(latency));
            p.best = src;
            p.bestLatency = latency;
            p.bestAt = now;
          }
        } else {
          if (src != p.best) logf_("peer {}: direct path {} ({})", p.key.String(), src, ms(latency));
          p.best = src;
          p.bestLatency = latency;
          p.bestAt = now;
        }
        break;
      }
      case disco::kEndpoints: {
        for (const auto& e : m->Endpoints) learnLocked(p, e, now);
        if (freshLocked(p, now)) break;
        // Each message may start one round of pings at most every few
        // seconds, so a flood of them can't turn this node into a pinger.
        if (now - p.lastEndpointsPunch < kEndpointsPunchEvery) break;
        p.lastEndpointsPunch = now;
        p.punches++;
        auto addrs = addrsLocked(p);
        if (p.punches > 1) {
          auto g = guessesLocked(p);
          addrs.insert(addrs.end(), g.begin(), g.end());
        }
        for (const auto& a : addrs) out.push_back(pingLocked(p, a, now));
        break;
      }
      case disco::kSprayRequest:
        if (relaySrc) handleSprayLocked(p, now, m->Ranges, sprayOut);
        break;
      case disco::kSprayGo:
        if (relaySrc) handleSprayGoLocked(p, m->Endpoints);
        break;
      default:
        break;
    }

    if (auto init = pendingInitLocked(p, now)) {
      if (freshLocked(p, now)) {
        out.push_back(outPacket{*init, p.best, p.key});
        p.initResends++;
      } else if (relayConn_) {
        out.push_back(outPacket{*init, {}, p.key});
        p.initResends++;
      }
    }
  }
  sendAll(out);
  if (sprayOut) startSprayOut(std::move(*sprayOut));
}

// The peer speaks through the relay after the relay reported it gone: it
// came back (a restart, a new network). The punches made while it was away
// found nobody, so their spacing doesn't hold up the next one.
void Conn::backOnRelayLocked(peer& p) {
  if (isZero(p.relayGoneAt)) return;
  p.relayGoneAt = {};
  p.nextPunch = {};
  p.punchWait = {};
  p.nextSpray = {};
}

void Conn::resetPathsLocked() {
  for (auto& [k, pp] : peers_) {
    auto& p = *pp;
    p.bestAt = {};
    p.lastDiscover = {};
    p.nextPunch = {};
    p.punchWait = {};
    p.nextSpray = {};
    p.sprayWait = {};
    dropAltLocked(p);
    p.learned.clear();
  }
  byAddr_.clear();
}

std::vector<magicsock::PeerStatus> Conn::PeerStatus() {
  auto now = clock_->monotonic();
  auto wall = clock_->now();
  std::vector<magicsock::PeerStatus> out;
  std::lock_guard l(mu_);
  for (const auto& [k, pp] : peers_) {
    const auto& p = *pp;
    magicsock::PeerStatus s;
    s.key = k;
    s.Path = "none";
    if (!isZero(p.lastRecv))
      s.LastRecv = wall - std::chrono::duration_cast<base::SysTime::duration>(now - p.lastRecv);
    if (freshLocked(p, now)) {
      s.Path = "direct";
      s.Endpoint = p.best;
      s.Latency = p.bestLatency;
    } else if (relayConn_ && (isZero(p.relayGoneAt) || now - p.relayGoneAt > kRelayGoneShown)) {
      s.Path = "relay";
      if (!isZero(p.relayPongAt) && now - p.relayPongAt < kRelayLatencyShown) s.Latency = p.relayLatency;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace vintrel::magicsock
