// The person's confirmation through polkit: CheckAuthorization on the
// system bus for the app's process, with user interaction allowed, so the
// session's authentication agent asks for the user's own password.
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "daemon/authenticator.h"

namespace vintrel::daemon {

namespace {

constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";
// How long polkit is given to say whether it can confirm at all.
constexpr uint64_t kAvailableTimeoutUsec = 10'000'000;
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
struct slotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using slotPtr = std::unique_ptr<sd_bus_slot, slotUnref>;

// polkit's answer to the check, a reply or an error (a timeout too).
struct answer {
  msgPtr reply;
  static int onReply(sd_bus_message* m, void* self, sd_bus_error*) {
    static_cast<answer*>(self)->reply.reset(sd_bus_message_ref(m));
    return 1;
  }
};

// Milliseconds until the bus's next deadline, -1 when it has none.
int pollTimeout(sd_bus* bus) {
  uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t at = uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
  return until <= at ? 0 : int((until - at + 999) / 1000);
}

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

// Whether polkit knows the action, from EnumerateActions' answer: a list
// of (id, description, message, vendor, vendor URL, icon, three implicit
// authorizations, annotations).
base::Result<bool> hasAction(sd_bus_message* m, std::string_view id) {
  bool found = false;
  int r = sd_bus_message_enter_container(m, 'a', "(ssssssuuua{ss})");
  while (r > 0) {
    r = sd_bus_message_enter_container(m, 'r', "ssssssuuua{ss}");
    if (r <= 0) break;
    const char* action = nullptr;
    r = sd_bus_message_read(m, "s", &action);
    if (r >= 0 && action && id == action) found = true;
    if (r >= 0) r = sd_bus_message_skip(m, "sssssuuua{ss}");
    if (r >= 0) r = sd_bus_message_exit_container(m);
  }
  if (r < 0) return base::failf("read polkit's actions: {}", std::strerror(-r));
  return found;
}

class polkit : public userVerifier {
 public:
  // Judged by polkit answering on the system bus, not by its files: a
  // polkitd that is installed but can't be reached confirms nothing.
  std::string unavailable() override {
    sd_bus* raw = nullptr;
    if (int r = sd_bus_open_system(&raw); r < 0)
      return fmt::format(
          "This computer can't ask you to confirm it: its system bus can't be reached ({}). Install polkit and D-Bus "
          "(sudo apt install polkitd dbus) and start your computer again.",
          std::strerror(-r));
    busPtr bus(raw);
    sd_bus_set_method_call_timeout(bus.get(), kAvailableTimeoutUsec);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus.get(), kPolkitName, kPolkitPath, kPolkitInterface, "EnumerateActions", &err, &reply,
                               "s", "");
    msgPtr answer(reply);
    std::string why = err.message ? err.message : err.name ? err.name : "";
    sd_bus_error_free(&err);
    if (r < 0)
      return fmt::format(
          "This computer can't ask you to confirm it: polkit doesn't answer ({}). Install it (sudo apt install "
          "polkitd), then try again.",
          why.empty() ? std::strerror(-r) : why);
    auto has = hasAction(reply, kApproverAction);
    if (!has)
      return fmt::format("This computer can't ask you to confirm it: {}. Install polkit again (sudo apt install "
                         "--reinstall polkitd), then try again.",
                         has.error());
    if (!*has)
      return "This computer can't ask you to confirm it: Velmora's polkit action isn't installed. Install Velmora "
             "again (its package, or VelmoraSetup), then try again.";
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
    // Asked without blocking, so a cancelled request can withdraw the
    // prompt: polkit takes the withdrawal only from the connection that
    // asked.
    answer got;
    sd_bus_slot* rawSlot = nullptr;
    r = sd_bus_call_async(bus.get(), &rawSlot, m, &answer::onReply, &got,
                          std::chrono::duration_cast<std::chrono::microseconds>(kVerifyTimeout).count());
    if (r < 0) return base::failf("ask for confirmation: {}", std::strerror(-r));
    slotPtr slot(rawSlot);  // gone before got, so no late reply lands in it
    auto waker = std::make_shared<base::Waker>();
    auto stop = ctx.onCancel([waker] { waker->wake(); });
    bool withdrawn = false;
    while (!got.reply) {
      r = sd_bus_process(bus.get(), nullptr);
      if (r < 0) return base::failf("ask for confirmation: {}", std::strerror(-r));
      if (r > 0) continue;
      if (ctx.done() && !withdrawn) {
        withdrawn = true;
        r = sd_bus_call_method_async(bus.get(), nullptr, kPolkitName, kPolkitPath, kPolkitInterface,
                                     "CancelCheckAuthorization", nullptr, nullptr, "s", cancelId.c_str());
        if (r < 0) return base::fail(ErrVerifyCancelled);
        continue;
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus.get()), short(sd_bus_get_events(bus.get())), 0}, {waker->fd, POLLIN, 0}};
      // After the withdrawal only polkit's answer is waited for.
      if (::poll(fds, withdrawn ? 1 : 2, pollTimeout(bus.get())) < 0 && errno != EINTR)
        return base::failf("ask for confirmation: {}", std::strerror(errno));
    }
    sd_bus_message* rep = got.reply.get();
    if (const sd_bus_error* e = sd_bus_message_get_error(rep)) {
      std::string text = fmt::format("ask for confirmation: {}", e->message ? e->message : e->name);
      bool cancelled = sd_bus_error_has_name(e, "org.freedesktop.PolicyKit1.Error.Cancelled");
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
        ErrNoPrompt,
        "couldn't confirm it's you: no password prompt could be shown (is an authentication agent running in your "
        "desktop session?)"));
  }
};

}  // namespace

std::shared_ptr<userVerifier> polkitVerifier() { return std::make_shared<polkit>(); }

}  // namespace vintrel::daemon
