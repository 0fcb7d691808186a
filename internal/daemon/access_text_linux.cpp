#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "daemon/access_text.h"

namespace vintrel::daemon {

accountAccess accountAccessOf(const std::string& name, bool groupExists, gid_t gid,
                              const std::vector<std::string>& members, gid_t primary,
                              const std::vector<gid_t>& processGroups) {
  accountAccess a{.name = name, .groupExists = groupExists};
  if (!groupExists) return a;
  a.member = primary == gid || std::find(members.begin(), members.end(), name) != members.end();
  a.held = std::find(processGroups.begin(), processGroups.end(), gid) != processGroups.end();
  return a;
}

accountAccess thisAccount() {
  uid_t uid = ::geteuid();
  std::vector<char> buf(4096);
  passwd pw{};
  passwd* pwOut = nullptr;
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwOut) == ERANGE) buf.resize(buf.size() * 2);
  std::string name = pwOut ? pwOut->pw_name : "uid " + std::to_string(uid);
  gid_t primary = pwOut ? pwOut->pw_gid : ::getegid();

  std::vector<char> gbuf(4096);
  group gr{};
  group* grOut = nullptr;
  while (::getgrnam_r(kTokenGroup, &gr, gbuf.data(), gbuf.size(), &grOut) == ERANGE) gbuf.resize(gbuf.size() * 2);
  std::vector<std::string> members;
  if (grOut)
    for (char** m = grOut->gr_mem; m && *m; ++m) members.emplace_back(*m);

  std::vector<gid_t> held(size_t(std::max(::getgroups(0, nullptr), 0)));
  held.resize(size_t(std::max(::getgroups(int(held.size()), held.data()), 0)));
  held.push_back(::getegid());
  return accountAccessOf(name, grOut != nullptr, grOut ? grOut->gr_gid : 0, members, primary, held);
}

std::string noTokenAccessText(const accountAccess& a) {
  std::string who = "this account (" + a.name + ")";
  std::string group = kTokenGroup;
  if (!a.groupExists)
    return who + " can't use the Velmora service: the group " + group +
           " whose members may use it is missing; install Velmora again, which makes it, or use sudo";
  // The database lists it, but a session keeps the groups it began with.
  if (a.member && !a.held)
    return who + " is in the group " + group +
           ", but this session began before it was added: log out and back in (or run `newgrp " + group +
           "` in a shell) to use the Velmora service, or use sudo";
  // The token file was written while the group didn't exist: root's alone.
  if (a.member)
    return who + " is in the group " + group +
           ", but the Velmora service started before the group was made: restart it (sudo systemctl restart "
           "vintrel), or use sudo";
  return who + " isn't allowed to use the Velmora service: join the group " + group + " (sudo usermod -aG " + group +
         " " + a.name + "), then log out and back in, or use sudo";
}

}  // namespace vintrel::daemon
