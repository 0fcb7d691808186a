#include "filter/port_map.h"

#include <algorithm>

#include "filter/packet.h"

namespace vintrel::filter {

namespace {

uint64_t keyOf(uint32_t addr, uint16_t port) { return uint64_t(addr) << 16 | port; }

uint32_t addr4(const netip::Addr& a) { return be32(a.as4().data()); }

// RFC 1624, eqn. 3: HC' = ~(~HC + ~m + m').
uint16_t adjustChecksum(uint16_t check, uint16_t old, uint16_t now) {
  uint32_t sum = uint32_t(uint16_t(~check)) + uint16_t(~old) + now;
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace

const uint16_t* portTable::find(uint32_t addr, uint16_t port) const {
  uint64_t k = keyOf(addr, port);
  auto it = std::lower_bound(entries.begin(), entries.end(), k, [](const entry& e, uint64_t v) { return e.key < v; });
  return it != entries.end() && it->key == k ? &it->port : nullptr;
}

bool rewritePort(std::span<uint8_t> pkt, const portTable& table, bool inbound) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt[9] != kProtoTCP) return false;
  uint8_t* p = pkt.data();
  size_t h = (p[0] & 15) * 4u;
  if (h < 20 || pkt.size() < h + 20 || (be16(p + 6) & 0x1fff) != 0) return false;
  uint8_t* field = inbound ? p + h + 2 : p + h;
  uint16_t old = be16(field);
  const uint16_t* to = table.find(be32(inbound ? p + 16 : p + 12), old);
  if (!to) return false;
  putBe16(field, *to);
  putBe16(p + h + 16, adjustChecksum(be16(p + h + 16), old, *to));
  return true;
}

portMapTUN::portMapTUN(std::shared_ptr<wireguard::tun::Device> inner) : layer(std::move(inner)) {}

void portMapTUN::publish() {
  if (in_.empty() && out_.empty()) {
    mapped_.store(false);
    current_.store(nullptr);
    return;
  }
  auto t = std::make_shared<tables>();
  for (auto [src, dst] : {std::pair{&in_, &t->in}, std::pair{&out_, &t->out}}) {
    for (const auto& [k, port] : *src) dst->entries.push_back({k, port});
    std::sort(dst->entries.begin(), dst->entries.end(),
              [](const portTable::entry& a, const portTable::entry& b) { return a.key < b.key; });
  }
  current_.store(std::move(t));
  mapped_.store(true);
}

void portMapTUN::add(const netip::Addr& addr, uint16_t published, uint16_t proxy) {
  if (!addr.is4()) return;
  uint32_t a = addr4(addr);
  std::lock_guard l(mu_);
  auto put = [](auto& v, uint64_t k, uint16_t port) {
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& e) { return e.first == k; });
    if (it != v.end())
      it->second = port;
    else
      v.emplace_back(k, port);
  };
  put(in_, keyOf(a, published), proxy);
  put(out_, keyOf(a, proxy), published);
  publish();
}

void portMapTUN::remove(const netip::Addr& addr, uint16_t published, uint16_t proxy) {
  if (!addr.is4()) return;
  uint32_t a = addr4(addr);
  std::lock_guard l(mu_);
  std::erase_if(in_, [k = keyOf(a, published)](const auto& e) { return e.first == k; });
  std::erase_if(out_, [k = keyOf(a, proxy)](const auto& e) { return e.first == k; });
  publish();
}

base::Result<size_t> portMapTUN::write(std::span<const std::span<uint8_t>> bufs, size_t offset) {
  if (!mapped_.load(std::memory_order_relaxed)) return inner_->write(bufs, offset);
  if (auto t = current_.load(); t && !t->in.entries.empty())
    for (auto b : bufs)
      if (b.size() > offset) rewritePort(b.subspan(offset), t->in, true);
  return inner_->write(bufs, offset);
}

base::Result<size_t> portMapTUN::afterRead(base::Result<size_t> r, std::span<const std::span<uint8_t>> bufs,
                                          std::span<size_t> sizes, size_t offset) {
  if (!r || *r == 0 || !mapped_.load(std::memory_order_relaxed)) return r;
  if (auto t = current_.load(); t && !t->out.entries.empty())
    for (size_t i = 0; i < *r; i++) {
      if (bufs[i].size() <= offset) continue;
      rewritePort(bufs[i].subspan(offset, std::min(sizes[i], bufs[i].size() - offset)), t->out, false);
    }
  return r;
}

}  // namespace vintrel::filter
