// The command line's client of the local API: one short sentence for every
// failure, the token read anew for every call.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "boot/boot.h"
#include "client/lock_ops.h"
#include "client/routing.h"
#include "client/serve_config.h"
#include "client/service_calls.h"
#include "daemon/access_text.h"
#include "daemon/agent_records.h"
#include "daemon/clip_inbox.h"
#include "daemon/lock_routes.h"
#include "daemon/lockdown_records.h"
#include "daemon/snapshot.h"
#include "localapi/routes.h"

namespace vintrel::localclient {

inline const base::Sentinel ErrServiceNotRunning{"the Velmora service isn't running"};
inline const base::Sentinel ErrNeedRoot{"run it with sudo"};
inline const base::Sentinel ErrServiceTimeout{"the Velmora service didn't answer in time"};
// The connection was made but ended without an answer.
inline const base::Sentinel ErrServiceNoAnswer{"the Velmora service closed the connection without an answer; try again"};
// The token file is there but this user may not read it.
inline const base::Sentinel ErrNoTokenAccess{daemon::kNoTokenAccessText};

inline constexpr auto kCallTimeout = std::chrono::seconds(30);
inline constexpr auto kRootCallTimeout = std::chrono::seconds(60);

using daemon::ClipCopy;

class LocalClient {
 public:
  std::string Addr;       // empty: 127.0.0.1:41112
  std::string TokenPath;  // empty: DefaultTokenPath()

  // One call: the body (none for no body) as JSON, the answer's JSON into
  // answer when given; ctx ends it early.
  base::Status send(std::chrono::seconds limit, const std::string& rootToken, const std::string& method,
                    const std::string& path, const std::optional<base::json::Value>& body, base::json::Value* answer,
                    const base::Context& ctx = base::Context::background()) const;
  // With the root token, 60 s.
  base::Status doRoot(const std::string& method, const std::string& path,
                      const std::optional<base::json::Value>& body, base::json::Value* answer) const;
  // doRoot, or the plain call (30 s) when this user can't read the root token.
  base::Status doAsRootIfCan(const std::string& method, const std::string& path,
                             const std::optional<base::json::Value>& body, base::json::Value* answer) const;
  // The same for a route of the local API; call is the plain call (30 s).
  base::Status call(const localapi::Route& r, const std::optional<base::json::Value>& body,
                    base::json::Value* answer) const;
  base::Status doRoot(const localapi::Route& r, const std::optional<base::json::Value>& body,
                      base::json::Value* answer) const;
  base::Status doAsRootIfCan(const localapi::Route& r, const std::optional<base::json::Value>& body,
                             base::json::Value* answer) const;

  base::Result<daemon::Snapshot> Status() const;
  base::Result<std::string> Login(const std::string& serverURL, const std::string& hostname = "") const;
  base::Status LoginWithKey(const std::string& serverURL, const std::string& authKey,
                            const std::string& hostname) const;
  base::Status Up() const;
  base::Result<client::Prefs> Routing() const;
  base::Result<client::Prefs> SetRouting(const client::Prefs& p) const;
  // The clipboard history: a text copy, or a PNG image.
  base::Status ReportClip(const std::string& text) const;
  base::Status ReportClipImage(std::string_view png) const;
  // The newest copy after sequence number after, waiting up to wait for one.
  base::Result<std::optional<ClipCopy>> ClipInbox(uint64_t after, std::chrono::seconds wait,
                                                  const base::Context& ctx = base::Context::background()) const;
  // Device signing (local_client_lock.cpp): the view, and a change with
  // the root token.
  base::Result<client::LockStatus> LockStatus() const;
  base::Result<daemon::LockResult> Lock(const daemon::LockRequest& req) const;
  // This machine (local_client_machine.cpp).
  base::Result<std::vector<boot::Entry>> BootEntries() const;
  base::Status Restart(const std::string& entry) const;
  base::Result<client::WakeResult> Wake(const std::string& machine) const;
  // The hosted-service entries, and one change of them (the new list).
  base::Result<client::ServeConfig> ServeStatus() const;
  base::Result<client::ServeConfig> Serve(const std::string& service, int64_t port, const std::string& target,
                                          bool remove) const;
  // AI agents (local_client_agents.cpp). Turning agents on tries the root
  // token first; a job waits as long as the service may take for it.
  base::Result<bool> AgentsOff() const;
  base::Status SetAgentsOff(bool off) const;
  base::Result<std::vector<daemon::AgentRequest>> AgentRequests() const;
  base::Result<daemon::LocalJobResponse> LocalJob(const daemon::LocalJobRequest& req) const;
  // The terminal switch (local_client_lock.cpp).
  base::Result<bool> TerminalOn() const;
  // Lockdown (local_client_lock.cpp): the status, an action and key
  // rotation; the last two with the root token.
  base::Result<daemon::LockdownStatus> Lockdown() const;
  base::Result<daemon::LockdownResult> SetLockdown(const daemon::LockdownRequest& req) const;
  base::Result<daemon::LockdownResult> EmergencyRotate() const;

 private:
  std::string tokenPath() const;
  std::string addr() const;
};

}  // namespace vintrel::localclient
