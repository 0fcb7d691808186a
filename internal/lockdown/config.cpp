#include "lockdown/config.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/text.h"
#include "lockdown/constants.h"

namespace vintrel::lockdown {

namespace json = base::json;

std::string Port::String() const { return fmt::format("{}/{}", Num, Proto); }

json::Value DockerPort::toJSON() const {
  return json::Value{{"container", Container}, {"port", Port}, {"proto", Proto}};
}

json::Value Listen::toJSON() const {
  json::Value v{{"port", Port}, {"proto", Proto}};
  if (!Process.empty()) v["process"] = Process;
  return v;
}

namespace {

// A decimal integer with an optional sign, nothing else.
std::optional<long long> atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return neg ? -v : v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

void sortUnique(std::vector<int>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

base::Result<std::vector<Port>> ParseAllow(const std::vector<std::string>& list) {
  std::vector<Port> out;
  for (const auto& text : list) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string_view raw = std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos
                                                                                              : comma - start);
      start = comma == std::string::npos ? text.size() + 1 : comma + 1;
      std::string piece = lower(base::trimSpace(raw));
      if (piece.empty()) continue;
      std::string_view num = piece, proto = "tcp";
      if (size_t slash = piece.find('/'); slash != std::string::npos) {
        num = std::string_view(piece).substr(0, slash);
        proto = std::string_view(piece).substr(slash + 1);
      }
      auto n = atoi(num);
      if (!n || *n < 1 || *n > 65535 || (proto != "tcp" && proto != "udp"))
        return base::failf("--allow {}: write ports like 25, 8443/tcp or 53/udp", base::quote(piece));
      out.push_back(Port{static_cast<int>(*n), std::string(proto)});
    }
  }
  std::sort(out.begin(), out.end(),
            [](const Port& a, const Port& b) { return a.Proto != b.Proto ? a.Proto < b.Proto : a.Num < b.Num; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Config::lists Config::open() const {
  lists l;
  if (Web) l.tcp = {80, 443};
  for (const auto& p : Allow) (p.Proto == "udp" ? l.udp : l.tcp).push_back(p.Num);
  sortUnique(l.tcp);
  sortUnique(l.udp);
  return l;
}

bool Config::Allowed(int port, const std::string& proto) const {
  lists l = open();
  if (proto == "udp") return std::binary_search(l.udp.begin(), l.udp.end(), port) || port == ListenPort;
  return std::binary_search(l.tcp.begin(), l.tcp.end(), port);
}

std::vector<std::string> Config::OpenList() const {
  lists l = open();
  if (ListenPort > 0 && !std::binary_search(l.udp.begin(), l.udp.end(), ListenPort)) {
    l.udp.push_back(ListenPort);
    sortUnique(l.udp);
  }
  std::vector<std::string> out;
  for (int p : l.tcp) out.push_back(fmt::format("{}/tcp", p));
  for (int p : l.udp) out.push_back(fmt::format("{}/udp", p));
  return out;
}

bool validIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
  });
}

std::string portSet(const std::vector<int>& ports) {
  return fmt::format("{{ {} }}", fmt::join(ports, ", "));
}

base::Result<std::string> Ruleset(const Config& c) {
  std::string iface = c.Iface.empty() ? kDefaultIface : c.Iface;
  auto checkName = [](const std::string& n) -> base::Status {
    if (validIfaceName(n)) return {};
    return base::failf(
        "interface name {} can't go into a firewall rule: names of letters, digits, \".\", \"-\" and \"_\" only",
        base::quote(n));
  };
  VTRY(checkName(iface));
  for (const auto& b : c.Bridges) VTRY(checkName(b));
  // Checked above, so quoting is only the two double quotes.
  auto q = [](const std::string& n) { return "\"" + n + "\""; };
  std::vector<int> ssh = c.SSHPorts.empty() ? std::vector<int>{22} : c.SSHPorts;
  Config::lists l = c.open();

  std::string out;
  auto line = [&out](int indent, std::string_view text) {
    out.append(static_cast<size_t>(indent), '\t');
    out.append(text);
    out += '\n';
  };
  line(0, fmt::format("table inet {}", kTable));
  line(0, fmt::format("delete table inet {}", kTable));
  line(0, fmt::format("table inet {} {{", kTable));
  line(1, "set emergency4 {");
  line(2, "type ipv4_addr");
  line(2, "flags timeout");
  line(1, "}");
  line(1, "set emergency6 {");
  line(2, "type ipv6_addr");
  line(2, "flags timeout");
  line(1, "}");
  line(1, "chain input {");
  line(2, "type filter hook input priority filter; policy drop;");
  line(2, "iif \"lo\" accept");
  line(2, "ct state established,related accept");
  line(2, "ct state invalid drop");
  line(2, fmt::format("iifname {} accept", q(iface)));
  for (const auto& b : c.Bridges) line(2, fmt::format("iifname {} accept", q(b)));
  if (c.ListenPort > 0) line(2, fmt::format("udp dport {} accept", c.ListenPort));
  line(2, "ip protocol icmp icmp type { destination-unreachable, time-exceeded, parameter-problem } accept");
  line(2, "ip protocol icmp icmp type echo-request limit rate 5/second accept");
  line(2,
       "meta l4proto ipv6-icmp icmpv6 type { destination-unreachable, packet-too-big, time-exceeded, "
       "parameter-problem, nd-router-advert, nd-neighbor-solicit, nd-neighbor-advert, mld-listener-query, "
       "mld-listener-report, mld-listener-done, mld2-listener-report } accept");
  line(2, "meta l4proto ipv6-icmp icmpv6 type echo-request limit rate 5/second accept");
  line(2, "udp sport 67 udp dport 68 accept");
  line(2, "ip6 saddr fe80::/10 udp sport 547 udp dport 546 accept");
  if (!l.tcp.empty()) line(2, fmt::format("tcp dport {} accept", portSet(l.tcp)));
  if (!l.udp.empty()) line(2, fmt::format("udp dport {} accept", portSet(l.udp)));
  line(2, fmt::format("ip saddr @emergency4 tcp dport {} accept", portSet(ssh)));
  line(2, fmt::format("ip6 saddr @emergency6 tcp dport {} accept", portSet(ssh)));
  line(1, "}");
  line(1, "chain forward {");
  line(2, "type filter hook forward priority filter - 1; policy accept;");
  std::string prefix = fmt::format("ct state new ct status dnat iifname != {}", q(iface));
  for (const auto& b : c.Bridges) prefix += fmt::format(" iifname != {}", q(b));
  if (!l.tcp.empty()) {
    line(2, fmt::format("{} meta l4proto tcp ct original proto-dst != {} drop", prefix, portSet(l.tcp)));
  } else {
    line(2, fmt::format("{} meta l4proto tcp drop", prefix));
  }
  if (!l.udp.empty()) {
    line(2, fmt::format("{} meta l4proto udp ct original proto-dst != {} drop", prefix, portSet(l.udp)));
  } else {
    line(2, fmt::format("{} meta l4proto udp drop", prefix));
  }
  line(2, fmt::format("{} meta l4proto sctp drop", prefix));
  line(1, "}");
  line(0, "}");
  return out;
}

}  // namespace vintrel::lockdown
