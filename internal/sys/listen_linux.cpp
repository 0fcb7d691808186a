#include "sys/listen_linux.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "sys/proc_linux.h"

namespace vintrel::sys {

namespace {

bool hexNumber(std::string_view s, uint64_t& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && p == s.data() + s.size();
}

// "0100007F:0CEA": the address as the kernel prints it (32-bit words in
// host order) and the port.
bool readEndpoint(std::string_view s, bool v6, uint8_t (&addr)[16], uint16_t& port) {
  auto colon = s.find(':');
  std::string_view hex = s.substr(0, colon);
  if (colon == std::string_view::npos || hex.size() != (v6 ? 32u : 8u)) return false;
  uint64_t p;
  if (!hexNumber(s.substr(colon + 1), p) || p > 65535) return false;
  for (size_t w = 0; w < hex.size() / 8; w++) {
    uint64_t v;
    if (!hexNumber(hex.substr(w * 8, 8), v)) return false;
    uint32_t word = static_cast<uint32_t>(v);
    std::memcpy(addr + w * 4, &word, 4);
  }
  port = static_cast<uint16_t>(p);
  return true;
}

struct dirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool parseInode(std::string_view link, uint64_t& inode) {
  constexpr std::string_view pre = "socket:[";
  if (link.size() <= pre.size() + 1 || link.substr(0, pre.size()) != pre || link.back() != ']') return false;
  auto digits = link.substr(pre.size(), link.size() - pre.size() - 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
  return ec == std::errc() && p == digits.data() + digits.size();
}

}  // namespace

std::vector<SocketRow> socketTable(std::string_view text, bool v6) {
  std::vector<SocketRow> out;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    SocketRow r;
    r.v6 = v6;
    uint64_t st = 0;
    auto [p, ec] = std::from_chars(inode.data(), inode.data() + inode.size(), r.inode);
    if (ec != std::errc() || p != inode.data() + inode.size() || !hexNumber(state, st) || st > 0xff ||
        !readEndpoint(local, v6, r.local, r.localPort) || !readEndpoint(remote, v6, r.remote, r.remotePort))
      continue;
    r.state = static_cast<uint8_t>(st);
    out.push_back(r);
  }
  return out;
}

base::Result<std::vector<ListenSocket>> listeningTCP(const std::string& procRoot) {
  std::vector<ListenSocket> out;
  for (bool v6 : {false, true}) {
    std::string path = procRoot + (v6 ? "/net/tcp6" : "/net/tcp");
    auto text = base::readFile(path);
    if (!text) {
      // A kernel without IPv6 has no tcp6 table.
      if (v6) continue;
      return base::fail(text.error());
    }
    for (const SocketRow& r : socketTable(*text, v6)) {
      if (r.state != kTCPListen) continue;
      char addr[INET6_ADDRSTRLEN];
      if (!inet_ntop(v6 ? AF_INET6 : AF_INET, r.local, addr, sizeof addr)) continue;
      out.push_back(ListenSocket{addr, r.localPort, r.inode});
    }
  }
  return out;
}

std::map<uint64_t, pid_t> socketOwners(const std::set<uint64_t>& inodes, pid_t prefer, const std::string& procRoot) {
  std::map<uint64_t, pid_t> out;
  if (inodes.empty()) return out;
  std::unique_ptr<DIR, dirCloser> proc(::opendir(procRoot.c_str()));
  if (!proc) return out;
  while (dirent* e = ::readdir(proc.get())) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) continue;
    std::string fdDir = fmt::format("{}/{}/fd", procRoot, pid);
    std::unique_ptr<DIR, dirCloser> fds(::opendir(fdDir.c_str()));
    if (!fds) continue;
    int dfd = ::dirfd(fds.get());
    char link[64];
    while (dirent* f = ::readdir(fds.get())) {
      if (f->d_name[0] == '.') continue;
      ssize_t n = ::readlinkat(dfd, f->d_name, link, sizeof link);
      uint64_t inode;
      if (n <= 0 || static_cast<size_t>(n) >= sizeof link || !parseInode(std::string_view(link, n), inode) ||
          !inodes.count(inode))
        continue;
      auto [it, fresh] = out.try_emplace(inode, pid);
      if (!fresh && it->second != prefer && (pid == prefer || pid < it->second)) it->second = pid;
    }
  }
  return out;
}

std::string processName(pid_t pid, const std::string& procRoot) {
  if (auto exe = processExe(pid, procRoot)) {
    std::string path = *exe;
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    if (auto slash = path.rfind('/'); slash != std::string::npos) path = path.substr(slash + 1);
    if (!path.empty()) return path;
  }
  auto comm = base::readFile(fmt::format("{}/{}/comm", procRoot, pid));
  if (!comm) return {};
  std::string name = *comm;
  while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
  return name;
}

}  // namespace vintrel::sys
