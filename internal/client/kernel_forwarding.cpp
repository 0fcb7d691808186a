#include "client/kernel_forwarding.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/process.h"
#include "client/map_records.h"
#include "client/route_plan.h"
#include "client/routing.h"

namespace vintrel::client {

namespace {

base::Status runNft(const std::string& script) {
  base::Command c{.program = "/usr/sbin/nft", .args = {"-f", "-"}, .input = script,
                  .timeout = std::chrono::seconds(10)};
  auto r = base::run(base::Context::background(), c);
  if (!r) return base::fail(r.error());
  return {};
}

std::string readSwitch(const std::string& path) {
  auto v = base::readFile(path);
  if (!v || v->empty()) return "";
  return v->substr(0, 1);
}

// A /proc switch is written in place.
base::Status writeSwitch(const std::string& path, const std::string& v) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_TRUNC);
  if (fd < 0) return base::fail(base::sysError("IPv4 forwarding: open " + path, errno));
  std::string line = v + "\n";
  ssize_t n = ::write(fd, line.data(), line.size());
  int e = errno;
  ::close(fd);
  if (n < 0) return base::fail(base::sysError("IPv4 forwarding: write " + path, e));
  return {};
}

}  // namespace

std::string kernelForwardingRules(const std::string& iface, const std::vector<netip::Prefix>& served) {
  std::string s = "add table inet vintrel\n";
  s += "add chain inet vintrel served-forward { type filter hook forward priority filter; policy accept; }\n";
  s += "add chain inet vintrel served-nat { type nat hook postrouting priority srcnat; policy accept; }\n";
  if (served.empty()) {
    s += "delete chain inet vintrel served-forward\ndelete chain inet vintrel served-nat\n";
    return s;
  }
  s += "flush chain inet vintrel served-forward\nflush chain inet vintrel served-nat\n";
  // Never the mesh, loopback, link-local, multicast or broadcast.
  s += fmt::format(
      "add rule inet vintrel served-forward iifname \"{}\" ip daddr {{ 100.64.0.0/10, 127.0.0.0/8, "
      "169.254.0.0/16, 224.0.0.0/4, 255.255.255.255 }} drop\n",
      iface);
  for (const auto& p : served)
    s += fmt::format("add rule inet vintrel served-forward iifname \"{}\" ip saddr 100.64.0.0/10 ip daddr {} accept\n",
                     iface, p.masked().string());
  s += fmt::format("add rule inet vintrel served-forward iifname \"{}\" drop\n", iface);
  s += fmt::format(
      "add rule inet vintrel served-nat iifname \"{0}\" oifname != \"{0}\" ip saddr 100.64.0.0/10 masquerade\n", iface);
  return s;
}

base::Status kernelForwarding::cleanUp() {
  if (stateDir.empty() || !base::fileExists(stateDir + "/" + kForwardSwitchSaved)) return {};
  served = {netip::Prefix{}};
  return set({});
}

base::Status kernelForwarding::set(const std::vector<netip::Prefix>& want) {
  if (want == served) return {};
  auto apply = nft ? nft : runNft;
  std::string saved = stateDir.empty() ? "" : stateDir + "/" + kForwardSwitchSaved;
  if (want.empty()) {
    VTRY(apply(kernelForwardingRules(iface, {})));
    if (!saved.empty()) {
      if (auto prev = base::readFile(saved); prev && !prev->empty()) {
        VTRY(writeSwitch(forwardSwitch, prev->substr(0, 1)));
        (void)base::removeFile(saved);
      }
    }
    served.clear();
    return {};
  }
  if (served.empty() && !saved.empty()) {
    // The switch as found, unless an earlier run already noted it.
    if (auto prev = base::readFile(saved); !prev || prev->empty()) {
      std::string now = readSwitch(forwardSwitch);
      if (!now.empty()) VTRY(base::writeFileAtomic(saved, now + "\n"));
    }
  }
  VTRY(apply(kernelForwardingRules(iface, want)));
  VTRY(writeSwitch(forwardSwitch, "1"));
  served = want;
  return {};
}

std::vector<netip::Prefix> offeredRoutes(const Prefs& prefs, const mapResponse& map, std::vector<std::string>* texts) {
  auto offered = prefs.Advertised();
  std::vector<netip::Prefix> out;
  for (const auto& r : map.self.routes) {
    auto p = parsePrefix(r);
    if (!p || !p->addr.is4()) continue;
    bool ok = std::any_of(offered.begin(), offered.end(), [&](const std::string& o) {
      auto q = parsePrefix(o);
      return q && q->masked() == p->masked();
    });
    if (!ok) continue;
    out.push_back(*p);
    if (texts) texts->push_back(r);
  }
  return out;
}

}  // namespace vintrel::client
