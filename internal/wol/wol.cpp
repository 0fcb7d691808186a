#include "wol/wol.h"

#include <algorithm>
#include <cctype>

#include "base/codec.h"

namespace vintrel::wol {

namespace {

// Lower-cased name prefixes of virtual adapters.
constexpr std::string_view kVirtualPrefixes[] = {
    "lo",    "tun",    "tap",     "wg",      "utun", "vintrel",   "velmora", "nebula", "docker",
    "veth",  "br-",    "virbr",   "vmnet",   "vboxnet", "vethernet", "zt",   "ham",    "awdl",
    "llw",   "bridge", "anpi",    "ap1",     "gif",  "stf",       "p2p",
};

bool isPrivate4(const netip::Addr& a) {
  auto b = a.as4();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
}

std::string macText(const std::vector<uint8_t>& hw) {
  std::string out;
  for (uint8_t b : hw) out += fmt::format("{}{:02x}", out.empty() ? "" : ":", b);
  return out;
}

// Groups of `width` hex digits separated by sep: "00:11:..", "0011.2233..".
std::vector<uint8_t> parseGroups(std::string_view s, char sep, size_t width) {
  size_t groups = (s.size() + 1) / (width + 1);
  if (groups == 0 || groups * (width + 1) - 1 != s.size()) return {};
  std::string digits;
  for (size_t g = 0; g < groups; ++g) {
    if (g + 1 < groups && s[g * (width + 1) + width] != sep) return {};
    digits += s.substr(g * (width + 1), width);
  }
  return base::hexDecode(digits).value_or(base::Bytes{});
}

}  // namespace

base::json::Value Iface::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["name"] = name;
  v["mac"] = mac;
  v["prefix"] = prefix;
  return v;
}

bool isVirtual(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return std::any_of(std::begin(kVirtualPrefixes), std::end(kVirtualPrefixes),
                     [&](std::string_view p) { return std::string_view(lower).starts_with(p); });
}

std::vector<Iface> ifacesFrom(const std::vector<osIface>& list) {
  std::vector<Iface> out;
  for (const auto& i : list) {
    if (!i.up || i.loopback || !i.device || i.hw.size() != 6 || isVirtual(i.name)) continue;
    for (const auto& p : i.addrs) {
      netip::Addr a = p.addr.unmap();
      int bits = p.addr.is4in6() ? p.bits - 96 : p.bits;
      if (!a.is4() || !isPrivate4(a) || bits < kMinMaskBits || bits > kMaxMaskBits) continue;
      out.push_back(Iface{i.name, macText(i.hw), netip::Prefix{a, bits}.string()});
    }
    // A whole interface is taken or none of it.
    if (out.size() >= kMaxIfaces) break;
  }
  return out;
}

std::vector<Iface> Ifaces() { return ifacesFrom(listInterfaces()); }

netip::Addr broadcast(const netip::Prefix& p) {
  auto b = p.addr.as4();
  uint32_t a = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  uint32_t host = p.bits >= 32 ? 0 : ~uint32_t(0) >> p.bits;
  a |= host;
  return netip::Addr::v4(uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a));
}

std::vector<uint8_t> parseMAC(std::string_view s) {
  if (s.size() >= 3 && (s[2] == ':' || s[2] == '-')) return parseGroups(s, s[2], 2);
  if (s.size() >= 5 && s[4] == '.') return parseGroups(s, '.', 4);
  return {};
}

std::array<uint8_t, kMagicPacketSize> magicPacket(std::span<const uint8_t, 6> mac) {
  std::array<uint8_t, kMagicPacketSize> p;
  std::fill_n(p.begin(), 6, 0xff);
  for (size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), p.begin() + 6 + i * 6);
  return p;
}

base::Result<int> Wake(const base::Context& ctx, const std::vector<std::string>& macTexts,
                       const std::vector<std::string>& networks, const std::vector<Iface>& ifaces,
                       base::Clock& clock) {
  std::vector<std::array<uint8_t, kMagicPacketSize>> packets;
  for (const auto& t : macTexts) {
    auto mac = parseMAC(t);
    if (mac.size() == 6) packets.push_back(magicPacket(std::span<const uint8_t, 6>(mac.data(), 6)));
  }
  if (packets.empty()) return base::fail(ErrNoCard);

  int reachedNets = 0;
  std::optional<base::Error> lastErr;
  for (const auto& i : ifaces) {
    auto own = netip::Prefix::parse(i.prefix);
    if (!own || !own->addr.is4()) continue;
    netip::Prefix net = own->masked();
    bool wanted = std::any_of(networks.begin(), networks.end(), [&](const std::string& n) {
      auto p = netip::Prefix::parse(n);
      return p && p->bits == net.bits && p->masked() == net;
    });
    if (!wanted) continue;
    auto sock = openWakeSocket(i.name, own->addr);
    if (!sock) {
      lastErr = sock.error();
      continue;
    }
    bool reached = false;
    const netip::Addr dests[] = {broadcast(net), netip::Addr::v4(255, 255, 255, 255)};
    for (int pass = 0; pass < kPasses; ++pass) {
      if (pass > 0 && !clock.sleep(ctx, kPassPause)) break;
      for (const auto& pkt : packets)
        for (const auto& dst : dests)
          for (uint16_t port : kPorts) {
            if (auto r = (*sock)->sendTo(dst, port, pkt); r) {
              reached = true;
            } else {
              lastErr = r.error();
            }
          }
    }
    if (reached) ++reachedNets;
  }
  if (reachedNets > 0) return reachedNets;
  if (lastErr) return base::fail(*lastErr);
  return base::fail(ErrNotOnNetwork);
}

}  // namespace vintrel::wol
