#include "lockdown/rescue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/files.h"
#include "base/text.h"
#include "lockdown/constants.h"
#include "lockdown/opens.h"

namespace vintrel::lockdown {

base::Status RunRescue(const base::Context& ctx, const std::string& dir, const base::Logger& logf) {
  auto sys = std::make_shared<System>(dir);
  VTRY(sys->Preflight());
  rescuer r(dir, sys, logf, base::systemClock());
  return r.run(ctx);
}

std::optional<rescuer::fileID> rescuer::identify(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fileID{st.st_dev, st.st_ino, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                int64_t(st.st_size)};
}

bool rescuer::binaryChanged() {
  if (!exeStat_) return false;
  auto now = identify(exe);
  return now && *now != *exeStat_;
}

base::Status rescuer::run(const base::Context& ctx) {
  logf_("rescue: listening for the emergency key (state {})", dir_);
  if (exe.empty()) {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) exe = p.string();
  }
  exeStat_ = identify(exe);

  if (base::isZeroTime(reopen(*sys_, dir_, clock_.now(), logf_))) sys_->CleanupEmergency();

  auto [lctx, stopListen] = base::withCancel(ctx);
  std::thread listener([this, lctx = lctx] { listen(lctx); });
  struct joiner {
    base::CancelFn stop;
    std::thread& t;
    ~joiner() {
      stop();
      t.join();
    }
  } join{stopListen, listener};

  for (;;) {
    refresh(clock_.now());
    if (binaryChanged()) {
      logf_("rescue: the program was updated; restarting into the new one");
      return {};
    }
    if (!clock_.sleep(ctx, periods.rescueTick)) {
      (void)base::removeFile(joinPath(dir_, kRescueFile));
      return {};
    }
  }
}

void rescuer::listen(const base::Context& ctx) {
  while (!ctx.done()) {
    {
      std::lock_guard l(mu_);
      waiting_ = true;
    }
    // It listens only once the port is ours: until then the service (or
    // whoever holds it) hears the knocks.
    auto r = sys_->Listen(
        ctx, [this](std::span<const uint8_t> p, const netip::Addr& src) { knock(p, src, clock_.now()); },
        [this] { held(); });
    {
      std::lock_guard l(mu_);
      waiting_ = false;
      listening_ = false;
    }
    if (ctx.done()) return;
    logf_("rescue: can't listen for the emergency key: {}; trying again in {}",
          r ? std::string("it stopped") : r.error().message(), base::formatDuration(periods.rescueRetry));
    if (!clock_.sleep(ctx, periods.rescueRetry)) return;
  }
}

void rescuer::held() {
  {
    std::lock_guard l(mu_);
    waiting_ = false;
    listening_ = true;
    // The last holder may have taken knocks up to a moment ago.
    if (v_) loadNonces(dir_, *v_);
  }
  // Said at once: the service counts on it to stay away from the port.
  refresh(clock_.now());
}

void rescuer::refresh(base::SysTime now) {
  std::lock_guard rl(refreshMu_);
  bool on = lockdownOn(dir_);
  std::optional<Key> key = readKeyFile(dir_);
  rescueStatus st;
  {
    std::lock_guard l(mu_);
    if (on != on_) logf_("rescue: lockdown is {}", on ? "on: knocks open SSH" : "off: knocks are ignored");
    on_ = on;
    if (key) {
      if (!v_) {
        readyAt_ = now + periods.knockWait;
        auto v = std::make_shared<Verifier>(*key, readyAt_);
        // Loaded before it can check anything, in case the port is ours already.
        loadNonces(dir_, *v);
        v_ = std::move(v);
      } else if (key_ != key) {
        v_->SetKey(*key);
        logf_("rescue: using the new emergency key");
      }
      key_ = key;
    }
    st.PID = ::getpid();
    st.UpdatedAt = now;
    st.Listening = listening_ && v_ != nullptr;
    st.Waiting = waiting_ && v_ != nullptr;
    if (v_) st.ReadyAt = readyAt_;
  }
  if (auto r = writeJSONFile(joinPath(dir_, kRescueFile), st.toJSON()); !r) logf_("rescue: writing its status: {}", r.error());
}

void rescuer::knock(std::span<const uint8_t> packet, const netip::Addr& source, base::SysTime now) {
  std::shared_ptr<Verifier> v;
  bool on;
  {
    std::lock_guard l(mu_);
    v = v_;
    on = on_;
  }
  if (!v || !on) return;
  auto ports = openForKnock(*sys_, *v, dir_, packet, source, now, logf_);
  if (!ports) return;
  std::string ip = source.unmap().withoutZone().string();
  logf_("rescue: emergency key used: SSH (port [{}]) is open for {} for {}", fmt::join(*ports, " "), ip,
        base::formatDuration(periods.opening));
  emergencyOpen o{ip, now, now + periods.opening, false, ""};
  if (auto r = recordOpen(dir_, o); !r) logf_("rescue: keeping the opening for the main service to report: {}", r.error());
}

}  // namespace vintrel::lockdown
