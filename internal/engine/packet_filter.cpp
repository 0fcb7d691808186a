#include "engine/packet_filter.h"

#include <algorithm>

#include <fmt/format.h>

namespace vintrel::engine {

static_assert(client::kMaxFlowReportConns == filter::kMaxReportConns, "flow reports are cut where the counter cuts them");

namespace {

std::optional<uint8_t> protoNumber(const std::string& s) {
  if (s.empty() || s == "any") return 0;
  if (s == "tcp") return filter::kProtoTCP;
  if (s == "udp") return filter::kProtoUDP;
  if (s == "icmp") return filter::kProtoICMP;
  return std::nullopt;
}

std::vector<netip::Prefix> prefixes(const std::vector<std::string>& texts) {
  std::vector<netip::Prefix> out;
  for (const auto& t : texts)
    if (auto p = netip::Prefix::parse(t)) out.push_back(*p);
  return out;
}

std::string endpoint(uint32_t addr, uint16_t port) {
  return fmt::format("{}.{}.{}.{}:{}", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255, port);
}

}  // namespace

std::vector<filter::compiledRule> compileFilter(const client::PacketFilter& f) {
  std::vector<filter::compiledRule> out;
  for (const auto& r : f.rules) {
    auto proto = protoNumber(r.proto);
    if (!proto) continue;
    filter::compiledRule c;
    c.proto = *proto;
    c.src = prefixes(r.src);
    c.dst = prefixes(r.dst);
    if (c.src.empty() || c.dst.empty()) continue;
    c.ports = r.ports;
    for (auto [lo, hi] : c.ports) c.allPorts = c.allPorts || (lo == 0 && hi == 65535);
    out.push_back(std::move(c));
  }
  return out;
}

std::string protoName(uint8_t proto) {
  switch (proto) {
    case filter::kProtoICMP: return "icmp";
    case filter::kProtoTCP: return "tcp";
    case filter::kProtoUDP: return "udp";
    default: return std::to_string(proto);
  }
}

client::FlowReport flowReport(const filter::flowPeriod& p) {
  client::FlowReport r;
  r.start = p.start;
  r.end = p.end;
  r.conns.reserve(p.conns.size());
  for (const auto& e : p.conns) {
    client::FlowConn c;
    c.proto = protoName(e.key.proto);
    c.src = endpoint(e.key.src, e.key.srcPort);
    c.dst = endpoint(e.key.dst, e.key.dstPort);
    c.txPkts = e.stats.txPkts;
    c.txBytes = e.stats.txBytes;
    c.rxPkts = e.stats.rxPkts;
    c.rxBytes = e.stats.rxBytes;
    c.blocked = e.stats.blocked;
    r.conns.push_back(std::move(c));
  }
  return r;
}

}  // namespace vintrel::engine
