#include "engine/kernel_forwarding.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>


#include "base/files.h"
#include "client/map_records.h"
#include "client/route_plan.h"
#include "client/routing.h"

namespace vintrel::engine {

namespace {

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

base::Status kernelForwarding::writeChains(const std::vector<netip::Prefix>& want) {
  if (chains) return chains(want);
  if (table) return table->setServed(want);
  nodeTable t(iface);
  return t.setServed(want);
}

base::Status kernelForwarding::cleanUp() {
  if (stateDir.empty() || !base::fileExists(stateDir + "/" + kForwardSwitchSaved)) return {};
  served = {netip::Prefix{}};
  return set({});
}

base::Status kernelForwarding::set(const std::vector<netip::Prefix>& want) {
  if (want == served) return {};
  std::string saved = stateDir.empty() ? "" : stateDir + "/" + kForwardSwitchSaved;
  if (want.empty()) {
    VTRY(writeChains({}));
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
  VTRY(writeChains(want));
  VTRY(writeSwitch(forwardSwitch, "1"));
  served = want;
  return {};
}

std::vector<netip::Prefix> offeredRoutes(const client::Prefs& prefs, const client::mapResponse& map, std::vector<std::string>* texts) {
  auto offered = prefs.Advertised();
  std::vector<netip::Prefix> out;
  for (const auto& r : map.self.routes) {
    auto p = client::parsePrefix(r);
    if (!p || !p->addr.is4()) continue;
    bool ok = std::any_of(offered.begin(), offered.end(), [&](const std::string& o) {
      auto q = client::parsePrefix(o);
      return q && q->masked() == p->masked();
    });
    if (!ok) continue;
    out.push_back(*p);
    if (texts) texts->push_back(r);
  }
  return out;
}

}  // namespace vintrel::engine
