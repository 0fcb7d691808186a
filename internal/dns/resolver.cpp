#include "dns/resolver.h"

#include <array>
#include <charconv>
#include <future>

#include <fmt/format.h>

#include "base/text.h"
#include "dns/slow_path.h"

namespace vintrel::dns {

namespace {

const netip::Prefix& meshRange() {
  static const netip::Prefix p = *netip::Prefix::parse("100.64.0.0/10");
  return p;
}

// A name under suffix and longer than it.
bool strictlyUnder(std::string_view n, std::string_view suffix) { return n.size() > suffix.size() && under(n, suffix); }

// The reverse name of an IPv4 address, in resolver form.
std::string reverseName(netip::Addr a) {
  auto b = a.as4();
  return fmt::format("{}.{}.{}.{}.in-addr.arpa.", b[3], b[2], b[1], b[0]);
}

// Whether n (resolver form) lies in the reverse zones of 100.64.0.0/10,
// "64.100.in-addr.arpa." to "127.100.in-addr.arpa." (locally served zones,
// RFC 6303 and 7793): nobody upstream knows the mesh's names.
bool inMeshReverse(std::string_view n) {
  constexpr std::string_view zone = ".100.in-addr.arpa.";
  if (!n.ends_with(zone)) return false;
  std::string_view rest = n.substr(0, n.size() - zone.size());
  std::string_view second = rest.substr(rest.rfind('.') + 1);  // npos + 1 == 0
  int v = 0;
  auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), v);
  if (ec != std::errc() || p != second.data() + second.size()) return false;
  if (second.size() > 1 && second[0] == '0') return false;
  return v >= kMeshReverseFirst && v <= kMeshReverseLast;
}

std::string_view withoutDot(std::string_view n) {
  if (n.ends_with('.')) n.remove_suffix(1);
  return n;
}

}  // namespace

std::vector<netip::AddrPort> usableServers(const std::vector<std::string>& list, netip::Addr self) {
  std::vector<netip::AddrPort> out;
  for (const auto& t : list) {
    auto ap = serverAddr(t);
    if (ap && ap->addr.unmap() != self) out.push_back(*ap);
  }
  return out;
}

std::optional<netip::AddrPort> serverAddr(std::string_view text) {
  if (auto ap = netip::AddrPort::parse(text)) return *ap;
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  auto a = netip::Addr::parse(text);
  if (!a) return std::nullopt;
  return netip::AddrPort{a->unmap(), kPort};
}

std::vector<netip::AddrPort> forwarding::upstreams(std::string_view name) const {
  const std::vector<netip::AddrPort>* best = nullptr;
  if (!routes.empty()) {
    eachSuffix(name, [&](std::string_view s) {
      auto it = routes.find(s);
      if (it == routes.end()) return false;
      best = &it->second;
      return true;
    });
  }
  return best ? *best : global;
}

devuzIRU::devuzIRU(base::Logger l) : logf(std::move(l)), slow_(std::make_unique<slowPath>(*this)) {}

devuzIRU::~devuzIRU() { slow_.reset(); }

void devuzIRU::setRecords(std::string_view domain, const std::vector<NamedAddr>& machines,
                          const std::vector<NamedAddr>& services) {
  std::string d = fqdn(domain);
  std::string_view base = withoutDot(d);
  nameMap<netip::Addr> recs;
  nameMap<std::string> rev;
  for (const auto* list : {&machines, &services}) {
    for (const auto& e : *list) {
      auto name = base::trimSpace(e.name);
      if (!validLabel(name)) continue;
      auto a = netip::Addr::parse(e.ipv4);
      if (!a) continue;
      auto v4 = a->unmap();
      if (!v4.is4() || !meshRange().contains(v4)) continue;
      std::string key = fqdn(std::string(name) + "." + std::string(base));
      // The first entry of an address names it: this machine, then the
      // peers, and a service only where no machine has the address.
      rev.try_emplace(reverseName(v4), key);
      recs.insert_or_assign(std::move(key), v4);
    }
  }
  std::unique_lock l(mu_);
  domain_.swap(d);
  records_.swap(recs);
  reverse_.swap(rev);
}

void devuzIRU::setApps(const std::map<std::string, std::vector<netip::Addr>>& apps) {
  nameMap<std::vector<netip::Addr>> m;
  for (const auto& [name, addrs] : apps) {
    if (!validName(name)) continue;
    std::vector<netip::Addr> v4;
    for (const auto& a : addrs)
      if (a.unmap().is4()) v4.push_back(a.unmap());
    m.insert_or_assign(fqdn(name), std::move(v4));
  }
  std::unique_lock l(mu_);
  apps_.swap(m);
}

void devuzIRU::setForwards(const std::map<std::string, netip::Addr>& forwards) {
  nameMap<netip::Addr> m;
  for (const auto& [name, a] : forwards)
    if (validName(name) && a.unmap().is4()) m.insert_or_assign(fqdn(name), a.unmap());
  std::unique_lock l(mu_);
  forwards_.swap(m);
}

void devuzIRU::setHooks(Hooks h) {
  auto p = std::make_shared<const Hooks>(std::move(h));
  std::unique_lock l(mu_);
  hooks_.swap(p);
}

void devuzIRU::setForwarding(const std::optional<Settings>& dns, netip::Addr self) {
  forwarding f;
  std::vector<std::string> aliases;
  self = self.unmap();
  auto usable = [&](const std::vector<std::string>& list) { return usableServers(list, self); };
  if (dns) {
    for (const auto& [domain, list] : dns->routes)
      if (auto ups = usable(list); !ups.empty()) f.routes[fqdn(domain)] = std::move(ups);
    f.global = usable(dns->nameservers);
    for (const auto& a : dns->aliases) aliases.push_back(fqdn(a));
  }
  std::unique_lock l(mu_);
  fwd_ = std::move(f);
  aliases_.swap(aliases);
}

void devuzIRU::setMachineNameservers(const std::vector<std::string>& servers, netip::Addr self, bool forAll) {
  auto m = usableServers(servers, self.unmap());
  std::unique_lock l(mu_);
  machine_.swap(m);
  machineForAll_ = forAll;
}

// --- lookups ---

bool devuzIRU::lookupLocked(std::string_view n, netip::Addr& one, const std::vector<netip::Addr>*& list) const {
  std::array<char, kMaxNameText + kMaxName + 2> buf;
  if (!domain_.empty() && !strictlyUnder(n, domain_)) {
    for (const auto& a : aliases_) {
      if (!strictlyUnder(n, a)) continue;
      size_t keep = n.size() - a.size();
      std::copy(n.begin(), n.begin() + static_cast<ptrdiff_t>(keep), buf.begin());
      std::copy(domain_.begin(), domain_.end(), buf.begin() + static_cast<ptrdiff_t>(keep));
      n = std::string_view(buf.data(), keep + domain_.size());
      break;
    }
  }
  if (auto it = records_.find(n); it != records_.end()) {
    one = it->second;
    return true;
  }
  if (labelCount(n) == 1 && !domain_.empty()) {
    std::array<char, kMaxNameText + kMaxName + 2> single;
    std::copy(n.begin(), n.end(), single.begin());
    std::copy(domain_.begin(), domain_.end(), single.begin() + static_cast<ptrdiff_t>(n.size()));
    if (auto it = records_.find(std::string_view(single.data(), n.size() + domain_.size())); it != records_.end()) {
      one = it->second;
      return true;
    }
  }
  if (auto it = apps_.find(n); it != apps_.end()) {
    list = &it->second;
    return true;
  }
  return false;
}

bool devuzIRU::inDomainLocked(std::string_view n) const {
  if (domain_.empty()) return false;
  if (under(n, domain_)) return true;
  for (const auto& a : aliases_)
    if (under(n, a)) return true;
  return labelCount(n) == 1;
}

std::optional<netip::Addr> devuzIRU::forwardForLocked(std::string_view n) const {
  std::optional<netip::Addr> out;
  if (forwards_.empty()) return out;
  eachSuffix(n, [&](std::string_view s) {
    auto it = forwards_.find(s);
    if (it == forwards_.end()) return false;
    out = it->second;
    return true;
  });
  return out;
}

std::optional<std::vector<netip::Addr>> devuzIRU::lookup(std::string_view name) const {
  std::string n = fqdn(name);
  std::shared_lock l(mu_);
  netip::Addr one;
  const std::vector<netip::Addr>* list = nullptr;
  if (!lookupLocked(n, one, list)) return std::nullopt;
  if (list) return *list;
  return std::vector<netip::Addr>{one};
}

bool devuzIRU::inDomain(std::string_view name) const {
  std::string n = fqdn(name);
  std::shared_lock l(mu_);
  return inDomainLocked(n);
}

std::optional<netip::Addr> devuzIRU::forwardFor(std::string_view name) const {
  std::string n = fqdn(name);
  std::shared_lock l(mu_);
  return forwardForLocked(n);
}

std::vector<netip::AddrPort> devuzIRU::passOnLocked(std::string_view n) const {
  auto ups = fwd_.upstreams(n);
  if (ups.empty() && machineForAll_) return machine_;
  return ups;
}

bool devuzIRU::reverseLocked(std::string_view n, ReplySpec& spec) const {
  if (!inMeshReverse(n)) return false;
  auto it = reverse_.find(n);
  spec.rcode = it == reverse_.end() ? kNXDomain : kNoError;
  if (it != reverse_.end()) spec.ptr = it->second;
  return true;
}

std::vector<netip::AddrPort> devuzIRU::upstreams(std::string_view name) const {
  std::string n = fqdn(name);
  std::shared_lock l(mu_);
  return passOnLocked(n);
}

base::Result<std::vector<uint8_t>> devuzIRU::answer(std::span<const uint8_t> query) const {
  VASSIGN(auto q, parseQuery(query));
  char buf[kMaxNameText];
  VASSIGN(size_t len, nameText(query, kHeaderLen, buf, true));
  std::string_view n(buf, len);
  std::shared_lock l(mu_);
  ReplySpec spec;
  spec.flags = kFlagQR | kFlagAA;
  if (reverseLocked(n, spec)) return buildReply(query, q, spec);
  netip::Addr one;
  const std::vector<netip::Addr>* list = nullptr;
  bool found = lookupLocked(n, one, list);
  spec.rcode = found ? kNoError : inDomainLocked(n) ? kNXDomain : kRefused;
  if (found) spec.addrs = list ? std::span<const netip::Addr>(*list) : std::span<const netip::Addr>(&one, 1);
  return buildReply(query, q, spec);
}

devuzIRU::decision devuzIRU::decide(std::span<const uint8_t> query, std::span<uint8_t> out, bool udp,
                                    bool skipLearn) const {
  decision d;
  auto q = parseQuery(query);
  // A message that doesn't decode, or a response (which must never be
  // answered, or two resolvers could talk forever), gets nothing.
  if (!q || q->h.qr()) return d;
  size_t limit = udp ? std::min(q->udpLimit, out.size()) : out.size();
  if (q->h.opcode() != 0) {
    d.len = writeReply(query, *q, ReplySpec{.flags = kFlagQR, .rcode = kNotImp, .limit = limit}, out);
    return d;
  }
  char buf[kMaxNameText];
  auto len = nameText(query, kHeaderLen, buf, true);
  if (!len) return d;
  std::string_view n(buf, *len);
  auto slow = [&](handOff::Kind k) {
    d.slow.emplace();
    d.slow->kind = k;
    d.slow->udp = udp;
    d.slow->q = *q;
    d.slow->name = std::string(n == "." ? std::string_view() : withoutDot(n));
  };

  std::shared_lock l(mu_);
  if (ReplySpec spec{.flags = kFlagQR | kFlagAA, .limit = limit}; reverseLocked(n, spec)) {
    d.len = writeReply(query, *q, spec, out);
    return d;
  }
  if (!skipLearn && hooks_ && hooks_->learn) {
    auto hooks = hooks_;
    l.unlock();
    std::string_view name = n == "." ? std::string_view() : withoutDot(n);
    if (!hooks->claims || hooks->claims(name)) {
      slow(handOff::kLearn);
      d.slow->hooks = std::move(hooks);
      return d;
    }
    l.lock();
  }
  if (auto c = forwardForLocked(n)) {
    slow(handOff::kConnector);
    d.slow->connector = *c;
    d.slow->hooks = hooks_;
    return d;
  }
  netip::Addr one;
  const std::vector<netip::Addr>* list = nullptr;
  bool found = lookupLocked(n, one, list);
  bool inside = !found && inDomainLocked(n);
  if (!found && !inside) {
    if (auto ups = passOnLocked(n); !ups.empty()) {
      slow(handOff::kForward);
      d.slow->upstreams = std::move(ups);
      return d;
    }
  }
  ReplySpec spec;
  spec.flags = kFlagQR | kFlagAA;
  spec.rcode = found ? kNoError : inside ? kNXDomain : kRefused;
  if (found) spec.addrs = list ? std::span<const netip::Addr>(*list) : std::span<const netip::Addr>(&one, 1);
  spec.limit = limit;
  d.len = writeReply(query, *q, spec, out);
  return d;
}

std::optional<std::vector<uint8_t>> devuzIRU::respond(std::span<const uint8_t> query) {
  std::vector<uint8_t> out(kMaxMessage);
  auto d = decide(query, out, false);
  if (!d.slow) {
    if (!d.len) return std::nullopt;
    out.resize(d.len);
    return out;
  }
  std::promise<std::vector<uint8_t>> p;
  auto f = p.get_future();
  handOn(std::move(*d.slow), std::vector<uint8_t>(query.begin(), query.end()), false,
         [&p](std::vector<uint8_t> r) { p.set_value(std::move(r)); });
  auto r = f.get();
  if (r.empty()) return std::nullopt;
  return r;
}

}  // namespace vintrel::dns

namespace vintrel::dns {

void devuzIRU::handOn(handOff h, std::vector<uint8_t> query, bool udp, ReplyFn done) {
  h.udp = udp;
  slow_->start(std::move(h), std::move(query), std::move(done));
}

}  // namespace vintrel::dns
