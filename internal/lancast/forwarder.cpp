// The forwarder: switching on and off with the map's LAN peers, the status,
// and what happens to one captured packet.
#include <algorithm>
#include <random>

#include "base/bytes.h"
#include "lancast/lancast.h"

namespace vintrel::lancast {

using base::be16;

namespace {

const netip::Prefix kMesh{netip::Addr::v4(100, 64, 0, 0), 10};
const netip::Prefix kMulticast{netip::Addr::v4(224, 0, 0, 0), 4};
const netip::Prefix kLocalMulticast{netip::Addr::v4(224, 0, 0, 0), 24};
const netip::Addr kSSDP = netip::Addr::v4(239, 255, 255, 250);
const netip::Addr kLimited = netip::Addr::v4(255, 255, 255, 255);
constexpr size_t kRecentMax = 1024;  // a hard cap, past the prune point

bool blocked(uint16_t port) {
  return std::find(std::begin(kBlockedPorts), std::end(kBlockedPorts), port) != std::end(kBlockedPorts);
}

uint64_t mix(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A keyed 64-bit hash of the ports and the payload.
uint64_t keyedHash(uint64_t seed, uint16_t src, uint16_t dst, std::span<const uint8_t> payload) {
  uint64_t h = mix(seed ^ 0xcbf29ce484222325ULL);
  auto add = [&h](uint8_t b) { h = (h ^ b) * 0x100000001b3ULL; };
  add(uint8_t(src >> 8));
  add(uint8_t(src));
  add(uint8_t(dst >> 8));
  add(uint8_t(dst));
  for (uint8_t b : payload) add(b);
  return mix(h ^ seed);
}

uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) acc += uint32_t(p[n - 1] << 8);
  return acc;
}

}  // namespace

// ---- one packet ----

netip::Addr lastAddr(const netip::Prefix& p) {
  auto m = p.masked().addr.as4();
  uint32_t v = uint32_t(m[0]) << 24 | uint32_t(m[1]) << 16 | uint32_t(m[2]) << 8 | m[3];
  uint32_t host = p.bits >= 32 ? 0 : (p.bits <= 0 ? ~0u : (~0u >> p.bits));
  v |= host;
  return netip::Addr::v4(uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v));
}

std::optional<broadcast> classify(std::span<const uint8_t> pkt, std::span<const netip::Prefix> own) {
  if (pkt.size() < 28 || (pkt[0] >> 4) != 4 || pkt[9] != 17) return std::nullopt;
  size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  if (ihl < 20 || pkt.size() < ihl + 8) return std::nullopt;
  if (be16(&pkt[6]) & 0x3fff) return std::nullopt;  // more fragments, or an offset

  netip::Addr src = netip::Addr::from4(&pkt[12]), dst = netip::Addr::from4(&pkt[16]);
  // Sent by this machine, never from the mesh (copies from peers are not
  // carried on).
  if (kMesh.contains(src) ||
      std::none_of(own.begin(), own.end(), [&](const netip::Prefix& p) { return p.addr == src; }))
    return std::nullopt;
  bool wanted = dst == kLimited || (kMulticast.contains(dst) && !kLocalMulticast.contains(dst) && dst != kSSDP) ||
                std::any_of(own.begin(), own.end(), [&](const netip::Prefix& p) { return p.bits <= 30 && lastAddr(p) == dst; });
  if (!wanted) return std::nullopt;

  const uint8_t* udp = &pkt[ihl];
  size_t len = be16(udp + 4);
  if (len < 8 || len > pkt.size() - ihl || len - 8 > kMaxPayload) return std::nullopt;
  broadcast b{be16(udp), be16(udp + 2), std::span<const uint8_t>(udp + 8, len - 8)};
  if (b.src == 0 || b.dst == 0 || blocked(b.src) || blocked(b.dst)) return std::nullopt;
  return b;
}

void datagram(std::vector<uint8_t>& out, const broadcast& b, const netip::Addr& from, const netip::Addr& to) {
  size_t len = 8 + b.payload.size();
  out.resize(len);
  out[0] = uint8_t(b.src >> 8);
  out[1] = uint8_t(b.src);
  out[2] = uint8_t(b.dst >> 8);
  out[3] = uint8_t(b.dst);
  out[4] = uint8_t(len >> 8);
  out[5] = uint8_t(len);
  out[6] = out[7] = 0;
  std::copy(b.payload.begin(), b.payload.end(), out.begin() + 8);
  auto s = from.unmap().as4(), d = to.unmap().as4();
  uint8_t pseudo[12] = {s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], 0, 17, uint8_t(len >> 8), uint8_t(len)};
  uint32_t acc = sum16(pseudo, sizeof pseudo, 0);
  acc = sum16(out.data(), len, acc);
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  uint16_t c = uint16_t(~acc);
  if (c == 0) c = 0xffff;
  out[6] = uint8_t(c >> 8);
  out[7] = uint8_t(c);
}

std::vector<netip::Prefix> ownAddrs(const std::vector<nic>& nics) {
  std::vector<netip::Prefix> out;
  for (const auto& n : nics) out.insert(out.end(), n.addrs.begin(), n.addrs.end());
  return out;
}

gate::gate() {
  std::random_device rd;
  do seed_ = uint64_t(rd()) << 32 | rd();
  while (seed_ == 0);
  recent_.reserve(kRecentMax);
}

bool gate::allow(uint16_t src, uint16_t dst, std::span<const uint8_t> payload, base::SteadyTime now) {
  uint64_t h = keyedHash(seed_, src, dst, payload);
  auto it = std::find_if(recent_.begin(), recent_.end(), [h](const entry& e) { return e.hash == h; });
  if (it != recent_.end() && now - it->at < kDuplicateWindow) return false;
  if (recent_.size() > kRecentPrune) {
    std::erase_if(recent_, [&](const entry& e) { return now - e.at >= kDuplicateWindow; });
    it = std::find_if(recent_.begin(), recent_.end(), [h](const entry& e) { return e.hash == h; });
  }
  if (it != recent_.end()) {
    it->at = now;
  } else {
    if (recent_.size() >= kRecentMax) recent_.erase(recent_.begin());  // the oldest
    recent_.push_back({h, now});
  }
  if (last_ != base::SteadyTime{}) {
    double secs = std::chrono::duration<double>(now - last_).count();
    tokens_ = std::min(kBurst, tokens_ + kTokensPerSecond * secs);
  }
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// ---- switching on and off ----

struct Forwarder::session {
  uint64_t gen = 0;
  std::unique_ptr<watcher> watch;
  base::Context ctx = base::Context::background();
  base::CancelFn stop;
  std::jthread rescan;

  // Ends the rescan task, then the capture, with no forwarder lock held:
  // the readers may be waiting for it.
  void retire() {
    stop();
    if (rescan.joinable()) rescan.join();
    watch->close();
  }
};

Forwarder::Forwarder(base::Logger logf, system sys) : logf_(std::move(logf)), sys_(std::move(sys)) {
  clock_ = sys_.clock ? sys_.clock : &base::systemClock();
  out_.reserve(8 + kMaxPayload);
}

Forwarder::~Forwarder() { Close(); }

void Forwarder::Set(netip::Addr self, std::vector<netip::Addr> peers) {
  std::shared_ptr<session> retired;
  {
    std::lock_guard l(mu_);
    if (peers.size() > kMaxPeers) peers.resize(kMaxPeers);
    self_ = self;
    peers_ = std::move(peers);
    if (peers_.empty()) {
      if (on_) {
        retired = offLocked();
        logf_("lan games: off");
      }
      problem_.clear();
    } else if (!on_) {
      if (auto r = onLocked(); !r) {
        if (r.error().message() != problem_) logf_("lan games: can't watch this machine's broadcasts: {}", r.error());
        problem_ = r.error().message();
      } else {
        problem_.clear();
        logf_("lan games: on, carrying this machine's broadcasts to {} machines", peers_.size());
      }
    }
  }
  if (retired) retired->retire();
}

base::Status Forwarder::onLocked() {
  VASSIGN(auto conn, sys_.openSender());
  auto s = std::make_shared<session>();
  s->gen = ++gen_;
  uint64_t g = s->gen;
  s->watch = sys_.newWatcher([this, g](std::span<const uint8_t> p) { seen(g, p); }, logf_);
  auto nics = sys_.nics();
  own_ = ownAddrs(nics);
  gate_ = std::make_unique<gate>();
  std::tie(s->ctx, s->stop) = base::withCancel(base::Context::background());
  conn_ = std::move(conn);
  on_ = s;
  carried_ = 0;
  s->watch->refresh(nics);
  session* raw = s.get();
  s->rescan = std::jthread([this, raw] { keepUp(raw); });
  return {};
}

std::shared_ptr<Forwarder::session> Forwarder::offLocked() {
  auto s = std::move(on_);
  s->stop();
  conn_.reset();
  return s;
}

void Forwarder::keepUp(session* s) {
  while (clock_->sleep(s->ctx, kRescan)) {
    auto nics = sys_.nics();
    {
      std::lock_guard l(mu_);
      if (on_.get() != s) return;
      own_ = ownAddrs(nics);
    }
    s->watch->refresh(nics);
  }
}

Forwarder::status Forwarder::Status() {
  std::lock_guard l(mu_);
  if (!on_) return {0, 0, problem_};
  return {peers_.size(), carried_.load(), problem_};
}

void Forwarder::seen(uint64_t gen, std::span<const uint8_t> pkt) {
  // The cheap test first, without the lock: a broadcast or multicast
  // destination.
  if (pkt.size() < 20 || (pkt[16] < 224 && pkt[19] != 255)) return;
  std::lock_guard l(mu_);
  if (!on_ || on_->gen != gen || !conn_ || !self_.is4()) return;
  auto b = classify(pkt, own_);
  if (!b || !gate_->allow(b->src, b->dst, b->payload, clock_->monotonic())) return;
  for (const auto& p : peers_) {
    datagram(out_, *b, self_, p);
    conn_->send(out_, p);
  }
  carried_.fetch_add(1);
}

}  // namespace vintrel::lancast
