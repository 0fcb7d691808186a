// Hosted services: the owner's entries in "serve.json" (a service name and
// its port on the service's virtual address, forwarded to a local target),
// and the checks an entry passes before it is stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::client {

inline constexpr char kServeFile[] = "serve.json";

struct ServeEntry {
  std::string service;  // lower case, without "svc:"
  int port = 0;         // on the service's virtual address
  std::string target;   // host:port, an IPv6 host in brackets

  base::json::Value toJSON() const;
  bool operator==(const ServeEntry&) const = default;
};

// "serve.json": the entries sorted by service, then port; at most one per
// service and port. No file reads as null entries, which the local API
// shows as null.
struct ServeConfig {
  std::optional<std::vector<ServeEntry>> entries;

  // Replaces the entry of the same service and port. Checks nothing:
  // callers run ParseServe first.
  void Set(const std::string& service, int port, const std::string& target);
  // Removes the service's entry on that port, or all of its entries with
  // port 0. The name is compared in the form ParseServe stores.
  void Remove(std::string_view service, int port);
  // The distinct service names in entry order.
  std::vector<std::string> Services() const;
  const std::vector<ServeEntry>& list() const;

  base::json::Value toJSON() const;
  bool operator==(const ServeConfig&) const = default;
};

// The stored form of a service name: trimmed, lower case, without a
// leading "svc:".
std::string normalServiceName(std::string_view name);

struct ParsedServe {
  std::string service;
  int port = 0;
  std::string target;
};
// Checks and normalises one entry; the errors are the command line's
// words ("--service must look like svc:web", ...).
base::Result<ParsedServe> ParseServe(std::string_view service, int64_t port, std::string_view target);

// The file's entries. A missing file is no entries and no error; a file
// that can't be read gives the error; one that doesn't decode gives the
// error with what did decode.
struct LoadedServe {
  ServeConfig cfg;
  base::Status err;
};
LoadedServe LoadServeConfig(const std::string& stateDir);
base::Status SaveServeConfig(const std::string& stateDir, const ServeConfig& cfg);

}  // namespace vintrel::client
