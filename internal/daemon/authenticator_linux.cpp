// The person's confirmation through polkit: CheckAuthorization on the
// system bus for the app's process, with user interaction allowed, so the
// session's authentication agent asks for the user's own password.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/files.h"
#include "daemon/authenticator.h"

namespace vintrel::daemon {

namespace {

constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";
constexpr char kPolkitDaemon[] = "/usr/lib/polkit-1/polkitd";
constexpr char kActionFile[] = "/usr/share/polkit-1/actions/com.velmora.approver.policy";
// CheckAuthorization's flag AllowUserInteraction.
constexpr uint32_t kAllowUserInteraction = 1;

struct busUnref {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct msgUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using busPtr = std::unique_ptr<sd_bus, busUnref>;
using msgPtr = std::unique_ptr<sd_bus_message, msgUnref>;

// Field 22 of /proc/PID/stat: polkit ties a subject to it, so a pid that
// is reused by another process is not taken for the app.
base::Result<uint64_t> startTime(pid_t pid) {
  VASSIGN(std::string stat, base::readFile(fmt::format("/proc/{}/stat", pid)));
  size_t end = stat.rfind(')');
  if (end == std::string::npos) return base::failf("read the start time of process {}", pid);
  std::istringstream in(stat.substr(end + 2));
  std::string field;
  for (int i = 3; i <= 22 && in >> field; i++)
    if (i == 22) return std::stoull(field);
  return base::failf("read the start time of process {}", pid);
}

std::string busError(const char* what, int r, const sd_bus_error& e) {
  return fmt::format("{}: {}", what, sd_bus_error_is_set(&e) ? e.message : std::strerror(-r));
}

class polkit : public userVerifier {
 public:
  std::string unavailable() override {
    if (::access(kPolkitDaemon, X_OK) != 0)
      return "This needs polkit: install the package polkitd (sudo apt install polkitd).";
    if (::access(kActionFile, R_OK) != 0) return "Velmora isn't fully installed here: install it again.";
    return "";
  }

  base::Status verify(const base::Context& ctx, pid_t pid, uint32_t uid, const std::string& what) override {
    VASSIGN(uint64_t start, startTime(pid));
    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_system(&raw); r < 0)
      return base::failf("reach the system bus: {}", std::strerror(-r));
    busPtr bus(raw);
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus.get(), &m, kPolkitName, kPolkitPath, kPolkitInterface,
                                           "CheckAuthorization");
    msgPtr call(m);
    std::string cancelId = fmt::format("velmora-{}-{}", pid, start);
    if (r >= 0)
      r = sd_bus_message_append(m, "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u", uint32_t(pid), "start-time", "t",
                                start, "uid", "i", int32_t(uid), kApproverAction, 1, "decision", what.c_str(),
                                kAllowUserInteraction, cancelId.c_str());
    if (r < 0) return base::failf("ask for confirmation: {}", std::strerror(-r));
    // A cancelled request withdraws the prompt.
    auto stop = ctx.onCancel([cancelId] {
      sd_bus* b = nullptr;
      if (sd_bus_open_system(&b) < 0) return;
      busPtr own(b);
      sd_bus_call_method(b, kPolkitName, kPolkitPath, kPolkitInterface, "CancelCheckAuthorization", nullptr, nullptr,
                         "s", cancelId.c_str());
    });
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* rep = nullptr;
    r = sd_bus_call(bus.get(), m, std::chrono::duration_cast<std::chrono::microseconds>(kVerifyTimeout).count(), &err,
                    &rep);
    msgPtr reply(rep);
    if (r < 0) {
      std::string text = busError("ask for confirmation", r, err);
      bool cancelled = sd_bus_error_has_name(&err, "org.freedesktop.PolicyKit1.Error.Cancelled");
      sd_bus_error_free(&err);
      if (cancelled || ctx.done()) return base::fail(ErrVerifyCancelled);
      return base::fail(base::Error(text));
    }
    int authorized = 0, challenge = 0;
    bool dismissed = false;
    r = sd_bus_message_enter_container(rep, 'r', "bba{ss}");
    if (r >= 0) r = sd_bus_message_read(rep, "bb", &authorized, &challenge);
    if (r >= 0) r = sd_bus_message_enter_container(rep, 'a', "{ss}");
    while (r > 0) {
      const char *k = nullptr, *v = nullptr;
      r = sd_bus_message_read(rep, "{ss}", &k, &v);
      if (r > 0 && std::strcmp(k, "polkit.dismissed") == 0) dismissed = true;
    }
    if (r < 0) return base::failf("read polkit's answer: {}", std::strerror(-r));
    if (authorized) return {};
    if (dismissed) return base::fail(ErrVerifyCancelled);
    // Without a challenge the rules said no; with one, no agent could ask.
    if (!challenge) return base::fail(ErrVerifyRefused);
    return base::fail(base::Error(
        "couldn't confirm it's you: no password prompt could be shown (is an authentication agent running in your "
        "desktop session?)"));
  }
};

}  // namespace

std::shared_ptr<userVerifier> polkitVerifier() { return std::make_shared<polkit>(); }

}  // namespace vintrel::daemon
