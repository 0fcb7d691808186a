#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "daemon/access.h"
#include "daemon/drop_user.h"
#include "drop/drop.h"
#include "inputhelper/inputhelper.h"

namespace vintrel::daemon {

namespace {

constexpr uint64_t kNotifyTimeoutUsec = 5'000'000;
constexpr char kAppName[] = "Velmora";
constexpr int kMaxGroups = 256;

// The credential calls of the C library change every thread of the
// process; these change only the calling one.
int threadSetGroups(const std::vector<gid_t>& g) { return int(::syscall(SYS_setgroups, g.size(), g.data())); }

}  // namespace

std::function<base::Result<dropUser>(uid_t)> userByID = [](uid_t uid) -> base::Result<dropUser> {
  std::vector<char> buf(16 << 10);
  passwd pw{};
  passwd* found = nullptr;
  int err = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (err != 0) return base::fail(base::sysError(fmt::format("look up uid {}", uid), err));
  if (!found) return base::failf("uid {} has no account on this computer", uid);
  dropUser u;
  u.uid = uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name;
  u.home = pw.pw_dir;
  int n = kMaxGroups;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
    groups.resize(size_t(n));
    u.groups = std::move(groups);
  } else {
    u.groups = {pw.pw_gid};
  }
  return u;
};

base::Result<dropUser> userAtMachine() {
  auto seat = inputhelper::activeSeatUser();
  return userByID(seat ? seat->uid : 0);
}

std::function<std::string()> adminDropFolder = [] { return std::string(kAdminDropFolder); };

namespace {

// The admins' folder: root's, never a link, 02750 for the group "vintrel"
// when there is one, else 0700.
base::Status readyAdminFolder(const std::string& dir, std::optional<gid_t> group) {
  std::string parent = dir.substr(0, dir.rfind('/'));
  if (!parent.empty()) VTRY(base::makeDirs(parent, 0755));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::sysError("mkdir " + dir, errno));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return base::failf("{} isn't a folder of its own (a link?): remove it, and it is made anew", dir);
    return base::fail(base::sysError("open " + dir, errno));
  }
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(base::sysError("stat " + dir, errno));
  if (st.st_uid != 0) return base::failf("{} belongs to uid {}, not root: remove it, and it is made anew", dir, st.st_uid);
  gid_t g = group.value_or(0);
  mode_t mode = group ? (S_ISGID | 0750) : 0700;
  if (st.st_gid != g && ::fchown(fd, 0, g) != 0) return base::fail(base::sysError("chown " + dir, errno));
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return base::fail(base::sysError("chmod " + dir, errno));
  return {};
}

}  // namespace

base::Result<dropPlace> dropPlaceNow(bool ready) {
  auto seat = inputhelper::activeSeatUser();
  VASSIGN(dropUser u, userByID(seat ? seat->uid : 0));
  dropPlace p;
  if (!seat) {
    auto group = groupID(kTokenGroup);
    p.folder = adminDropFolder();
    if (ready) VTRY(readyAdminFolder(p.folder, group ? std::optional<gid_t>(*group) : std::nullopt));
    p.user = std::move(u);
    p.forAdmins = true;
    p.group = group.value_or(0);
    return p;
  }
  std::string home = u.home;
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  p.folder = (home == "/" ? "" : home) + "/" + kDropFolder;
  p.group = u.gid;
  p.user = std::move(u);
  return p;
}

void sweepDropFolder() {
  auto place = dropPlaceNow(false);
  if (!place) return;
  actingAs as(place->user);
  if (as.failure().empty()) drop::SweepParts(place->folder);
}

actingAs::actingAs(const dropUser& u) {
  if (u.uid == 0 || ::geteuid() != 0) return;
  int n = ::getgroups(0, nullptr);
  if (n >= 0) {
    savedGroups_.resize(size_t(n));
    n = ::getgroups(n, savedGroups_.data());
  }
  if (n < 0) {
    failure_ = base::sysError("read groups", errno).message();
    return;
  }
  savedGroups_.resize(size_t(n));
  if (threadSetGroups(u.groups) != 0) {
    failure_ = base::sysError("set groups", errno).message();
    return;
  }
  ::setfsgid(u.gid);
  ::setfsuid(u.uid);
  switched_ = true;
  // The calls report the old value: read the new one back.
  if (uid_t(::setfsuid(uid_t(-1))) != u.uid || gid_t(::setfsgid(gid_t(-1))) != u.gid)
    failure_ = fmt::format("couldn't act as uid {}", u.uid);
}

actingAs::~actingAs() {
  if (!switched_) return;
  ::setfsuid(0);
  ::setfsgid(0);
  (void)threadSetGroups(savedGroups_);
}

std::function<std::string(uid_t)> sessionBus = [](uid_t uid) -> std::string {
  std::string path = fmt::format("/run/user/{}/bus", uid);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != uid) return "";
  return "unix:path=" + path;
};

std::string notifyUser(const dropUser& u, const std::string& title, const std::string& body) {
  std::string address = sessionBus(u.uid);
  if (address.empty()) return kNoDesktopSession;
  std::string why;
  // A thread of its own that becomes the user for good (the bus takes only
  // its owner) and ends with that.
  std::thread([&] {
    if (u.uid != 0 && ::geteuid() == 0) {
      if (threadSetGroups(u.groups) != 0 || ::syscall(SYS_setresgid, u.gid, u.gid, u.gid) != 0 ||
          ::syscall(SYS_setresuid, u.uid, u.uid, u.uid) != 0) {
        why = base::sysError("become the user", errno).message();
        return;
      }
    }
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_set_method_call_timeout(bus, kNotifyTimeoutUsec);
    if (r >= 0) r = sd_bus_start(bus);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (r >= 0)
      r = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "Notify", &err, &reply, "susssasa{sv}i", kAppName,
                             uint32_t(0), "", title.c_str(), body.c_str(), 0, 0, int32_t(-1));
    if (r < 0) why = err.message ? err.message : base::sysError("session bus", -r).message();
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
  }).join();
  return why;
}

}  // namespace vintrel::daemon
