#include "wgconf/wgconf.h"

#include <fmt/format.h>

namespace vintrel::wgconf {

std::string oneLine(std::string s) {
  for (auto& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  return s;
}

void writeCommon(std::string& out, const Config& c) {
  if (c.ListenPort > 0) out += fmt::format("ListenPort = {}\n", c.ListenPort);
  for (const auto& p : c.Peers) {
    out += '\n';
    if (!p.Name.empty()) out += fmt::format("# {}\n", oneLine(p.Name));
    out += "[Peer]\n";
    out += fmt::format("PublicKey = {}\n", p.PublicKey);
    if (!p.AllowedIPs.empty()) {
      out += "AllowedIPs = ";
      for (size_t i = 0; i < p.AllowedIPs.size(); ++i) {
        if (i) out += ", ";
        out += p.AllowedIPs[i].string();
      }
      out += '\n';
    }
    if (!p.Endpoint.empty()) out += fmt::format("Endpoint = {}\n", p.Endpoint);
    if (p.PersistentKeepalive > 0) out += fmt::format("PersistentKeepalive = {}\n", p.PersistentKeepalive);
  }
}

std::string Full(const Config& c) {
  std::string out = "# Managed by vintrel. Changes are overwritten.\n[Interface]\n";
  out += fmt::format("PrivateKey = {}\n", c.PrivateKey);
  if (c.Address) out += fmt::format("Address = {}\n", c.Address->string());
  writeCommon(out, c);
  return out;
}

std::string Stripped(const Config& c) {
  std::string out = "[Interface]\n";
  out += fmt::format("PrivateKey = {}\n", c.PrivateKey);
  writeCommon(out, c);
  return out;
}

}  // namespace vintrel::wgconf
