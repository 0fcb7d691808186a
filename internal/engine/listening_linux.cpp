#include <unistd.h>

#include <map>
#include <set>

#include "engine/listening.h"
#include "sys/listen_linux.h"

namespace vintrel::engine {

namespace {

std::vector<rawListen> listFromProc() {
  auto sockets = sys::listeningTCP();
  if (!sockets) return {};
  std::set<uint64_t> inodes;
  for (const auto& s : *sockets) inodes.insert(s.inode);
  // Our own sockets show as ours even when a child shares them.
  auto owners = sys::socketOwners(inodes, ::getpid());
  std::map<pid_t, std::string> names;
  std::vector<rawListen> out;
  for (const auto& s : *sockets) {
    auto a = netip::Addr::parse(s.addr);
    if (!a) continue;
    rawListen r{*a, s.port, 0, {}};
    if (auto o = owners.find(s.inode); o != owners.end()) {
      r.pid = o->second;
      auto n = names.find(r.pid);
      if (n == names.end()) n = names.emplace(r.pid, sys::processName(r.pid)).first;
      r.process = n->second;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::function<std::vector<rawListen>()> listListening = listFromProc;

}  // namespace vintrel::engine
