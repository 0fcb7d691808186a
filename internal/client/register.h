// Joining the network (with an auth key or through a sign-in in the
// browser) and leaving it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "client/api.h"
#include "client/map_records.h"
#include "client/options.h"
#include "client/state.h"

namespace vintrel::client {

// Waits for a sign-in that is answered at once without a token are spaced
// at least this far apart, so a server that never holds a wait can't make
// the node spin.
inline constexpr auto kLoginWaitMinSpacing = std::chrono::seconds(1);
// Pause after a failed wait.
inline constexpr auto kLoginRetryWait = std::chrono::seconds(3);
// Limit of the sign-out call, independent of any caller.
inline constexpr auto kLogoutTimeout = std::chrono::seconds(5);

inline const base::Sentinel errLoginLinkExpired{"login link expired before it was approved; start again"};

struct UpOptions {
  client::Options Options;
  std::string Server;     // empty: keep the state's
  std::string AuthKey;    // empty: browser sign-in
  std::string Hostname;   // empty: this machine's host name
  std::string Interface;  // empty: keep the state's
  int Port = 0;           // 0 or less: keep the state's
};

// The body of "/machine/register" and "/machine/login".
struct registerRequest {
  std::string authKey;                 // always (empty for a browser sign-in)
  std::string nodeKey;                 // always
  std::string hostname;                // always
  std::string os;                      // always
  std::string clientVersion;           // always
  std::vector<std::string> endpoints;  // always; null when none
  std::string discoKey;
  std::string nodeToken;

  Value toJSON() const;
  static registerRequest fromJSON(const Value& v);
  bool operator==(const registerRequest&) const = default;
};

// The answer of "/machine/register" and "/machine/login/wait".
struct registerResponse {
  std::string token;
  Peer node;
  std::string domain;

  Value toJSON() const;
  static registerResponse fromJSON(const Value& v);
  bool operator==(const registerResponse&) const = default;
};

// The answer of "/machine/login".
struct loginStartResponse {
  std::string authUrl;
  std::string pollToken;
  std::optional<base::SysTime> expiresAt;

  Value toJSON() const;
  static loginStartResponse fromJSON(const Value& v);
  bool operator==(const loginStartResponse&) const = default;
};

// What Up ends in: the node's run. Tests replace it.
extern std::function<base::Status(const base::Context&, const client::Options&)> runNode;
// This machine's host name ("" when it can't be read). Tests replace it.
extern std::function<std::string()> machineHostname;

// Prepares the state, registers or signs in when needed, saves, then runs
// the node.
base::Status Up(const base::Context& ctx, const UpOptions& o);

// Registers with the auth key and saves; does not run the node.
base::Status Register(const base::Context& ctx, const UpOptions& o);

// The registration request; fills st in memory.
base::Status registerWithKey(const base::Context& ctx, State& st, const std::string& discoPub, const UpOptions& o);

// The browser sign-in. link receives the approval link once, before the
// waits begin. st (when given) receives the state as far as it was filled,
// also on failure.
using LinkFunc = std::function<void(const std::string&)>;
base::Status Login(const base::Context& ctx, const std::string& server, const std::string& hostname,
                   const LinkFunc& link, const client::Options& opts, State* st = nullptr);

// One wait for the sign-in's approval: the answer when it carries a token,
// nullopt when it came without one.
base::Result<std::optional<registerResponse>> loginWait(api& a, const base::Context& ctx, const std::string& pollToken);

// Tells the server (at most 5 s), clears the node token and removes the
// status and the offline map; keys, id and name stay.
base::Status Logout(const client::Options& opts);

}  // namespace vintrel::client
