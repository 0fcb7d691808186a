// The texts of "status", built apart from printing so that tests read them.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "client/routing.h"
#include "client/state.h"
#include "client/status.h"
#include "daemon/snapshot.h"

namespace vintrel::cli {

// How the status line names a backend state ("connected", ...).
std::string stateWord(const std::string& backendState);
// Whole seconds: "12s", "4m0s", "1h2m3s", "0s".
std::string durationText(base::Duration d);
std::string resilienceLines(const std::optional<base::SysTime>& offlineFrom, const std::optional<client::Repair>& rep);
std::string lockLines(const std::optional<client::LockInfo>& lock, const std::string& selfName);
std::string relayLine(const client::RelayStatus& r);
// "Names: ..." with the resolver, the split DNS domains and whether the
// machine's lookups use it; empty while no resolver serves.
std::string namesLine(const client::DNSStatus& d);
// The whole status as the service reports it.
std::string serviceStatusText(const daemon::Snapshot& s, base::SysTime now);
// The whole status from the state folder; no status when "status.json" is
// missing, no routing when "routing.json" can't be read.
std::string directStatusText(const client::State& st, const std::optional<client::Status>& status,
                             const std::optional<client::Prefs>& routing, base::SysTime now);

}  // namespace vintrel::cli
