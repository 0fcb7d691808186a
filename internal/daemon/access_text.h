// What every client of the local API (the command line, the desktop app,
// the tray) tells a user whose account may not read the token file: the
// service writes it for root and the members of one group only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vintrel::daemon {

// Members of this group may read the token file (and so use the local API).
inline constexpr char kTokenGroup[] = "vintrel";

// The token file is there, but this account may not read it (the words
// that open every text below).
inline constexpr char kNoTokenAccessText[] = "this account isn't allowed to use the Velmora service";

// How the account of this process stands with the token's group: the group
// database may list it while this session, started before it joined,
// still runs without the group.
struct accountAccess {
  std::string name;          // the account's name, or "uid N"
  bool groupExists = false;  // the group is in the group database
  bool member = false;       // the database lists the account in it (or as its primary group)
  bool held = false;         // this process runs with the group
};

// The group's members and the account's primary group as the database
// has them, against the groups this process holds.
accountAccess accountAccessOf(const std::string& name, bool groupExists, gid_t gid,
                              const std::vector<std::string>& members, gid_t primary,
                              const std::vector<gid_t>& processGroups);
// The same for this process, from the system's databases.
accountAccess thisAccount();

// What to do about it, naming the account: join the group, or only log in
// again when the database already lists it.
std::string noTokenAccessText(const accountAccess& a);
// The same for this process's account.
inline std::string noTokenAccessText() { return noTokenAccessText(thisAccount()); }

}  // namespace vintrel::daemon
