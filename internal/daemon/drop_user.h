// Whom the service receives for: the user at the machine (the active seat
// session's user, root where no one is signed in). Received files land in
// "~/Velmora Drops" of that user and are written as that user, so the
// service never writes as root into a user's home (a link the user made
// leads nowhere the user couldn't write anyway, and the user's quota
// holds). Notifications go to that user's desktop session, where there is
// one. With nobody signed in (a server), files are root's and are kept for
// the machine's admins in "/var/lib/Velmora Drops", which the group
// "vintrel" (who may use the service) can read; root's own home is for
// root alone, where nobody would look.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace vintrel::daemon {

inline constexpr char kDropFolder[] = "Velmora Drops";
// notifyUser's answer for a user without a session bus.
inline constexpr char kNoDesktopSession[] = "no desktop session";

struct dropUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary
  std::string name;
  std::string home;
};

// The account behind a user id, from the system's user database; tests
// replace it.
extern std::function<base::Result<dropUser>(uid_t uid)> userByID;
// The user at the machine now.
base::Result<dropUser> userAtMachine();

// Where files go while nobody is signed in; tests replace it.
extern std::function<std::string()> adminDropFolder;
inline constexpr char kAdminDropFolder[] = "/var/lib/Velmora Drops";

// Where a received file lands: the folder, and whose it is.
struct dropPlace {
  dropUser user;
  std::string folder;
  // Nobody is signed in: the folder is the admins'.
  bool forAdmins = false;
  gid_t group = 0;  // files' group
};
// For the user at the machine now. The admins' folder is made ready (root's,
// group "vintrel" with read access and set-group-ID, else root's alone);
// one that is a link or not root's is refused (unless !ready: the folder is
// only named).
base::Result<dropPlace> dropPlaceNow(bool ready = true);
// Removes the part files that receives killed midway left in the folder of
// the user at the machine now, as that user.
void sweepDropFolder();

// While it lives, this thread's file operations are the user's: file
// system user and group, and supplementary groups (all per thread), so new
// files are the user's and the user's permissions apply. Nothing changes
// for root.
class actingAs {
 public:
  explicit actingAs(const dropUser& u);
  ~actingAs();
  actingAs(const actingAs&) = delete;
  actingAs& operator=(const actingAs&) = delete;
  // Empty when the switch holds, else why it didn't (nothing changed then).
  const std::string& failure() const { return failure_; }

 private:
  bool switched_ = false;
  std::vector<gid_t> savedGroups_;
  std::string failure_;
};

// Where the user's session bus is ("unix:path=/run/user/<uid>/bus"); empty
// when the user has none. Tests replace it.
extern std::function<std::string(uid_t uid)> sessionBus;
// Shows a notification on the user's desktop (org.freedesktop.Notifications
// on the session bus, as the user); best effort, waits at most a few
// seconds. Returns why it wasn't shown, empty when it was.
std::string notifyUser(const dropUser& u, const std::string& title, const std::string& body);

}  // namespace vintrel::daemon
