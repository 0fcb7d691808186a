// The rescue process (`vintrel rescue`): it listens for knocks on its own,
// so SSH can be opened while the node service is stopped, broken or being
// replaced. It follows the lockdown setting and the emergency key through
// the state folder's files, says in "rescue.json" that it listens, and
// leaves the reporting of its openings to the service.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "lockdown/key.h"
#include "lockdown/system.h"
#include "lockdown/verifier.h"

namespace vintrel::lockdown {

// Runs until ctx ends (then "rescue.json" is deleted) or the program file
// is replaced (so whatever supervises it starts the new one). Fails only
// at its start, with the layer's refusal.
base::Status RunRescue(const base::Context& ctx, const std::string& dir, const base::Logger& logf);

class rescuer {
 public:
  rescuer(std::string dir, std::shared_ptr<lockdownSystem> sys, base::Logger logf, base::Clock& clock)
      : dir_(std::move(dir)), sys_(std::move(sys)), logf_(std::move(logf)), clock_(clock) {}

  base::Status run(const base::Context& ctx);
  // One pass: reads the setting and the key, writes the status.
  void refresh(base::SysTime now);
  // One datagram.
  void knock(std::span<const uint8_t> packet, const netip::Addr& source, base::SysTime now);
  bool binaryChanged();

  // The program file to watch; empty: this process's own.
  std::string exe;

 private:
  struct fileID {
    dev_t dev = 0;
    ino_t ino = 0;
    int64_t mtimeNs = 0;
    int64_t size = 0;
    bool operator==(const fileID&) const = default;
  };
  static std::optional<fileID> identify(const std::string& path);
  void listen(const base::Context& ctx);
  // The knock port is ours now.
  void held();

  const std::string dir_;
  const std::shared_ptr<lockdownSystem> sys_;
  const base::Logger logf_;
  base::Clock& clock_;

  // Taken before mu_: refresh runs on the main loop and, once, when the
  // port is taken.
  std::mutex refreshMu_;
  std::mutex mu_;
  std::shared_ptr<Verifier> v_;
  base::SysTime readyAt_{};
  std::optional<Key> key_;
  bool on_ = false;
  bool waiting_ = false;    // inside Listen, before the port is ours
  bool listening_ = false;  // the port is ours

  std::optional<fileID> exeStat_;
};

// The name of the systemd unit that keeps the rescue process running.
inline constexpr char kRescueUnitName[] = "velmora-rescue.service";

}  // namespace vintrel::lockdown
