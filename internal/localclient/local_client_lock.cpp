// Device signing, lockdown and the terminal switch.
#include "localclient/local_client.h"

namespace vintrel::localclient {

namespace json = base::json;
using json::Value;

base::Result<client::LockStatus> LocalClient::LockStatus() const {
  Value v;
  VTRY(call(localapi::kLockGet, std::nullopt, &v));
  return client::LockStatus::fromJSON(v);
}

base::Result<daemon::LockResult> LocalClient::Lock(const daemon::LockRequest& req) const {
  Value v;
  VTRY(doRoot(localapi::kLockSet, req.toJSON(), &v));
  return daemon::LockResult::fromJSON(v);
}

base::Result<daemon::LockdownStatus> LocalClient::Lockdown() const {
  Value v;
  // With the root token when this user can read it: root sees the programs.
  VTRY(doAsRootIfCan(localapi::kLockdownGet, std::nullopt, &v));
  return daemon::LockdownStatus::fromJSON(v);
}

base::Result<daemon::LockdownResult> LocalClient::SetLockdown(const daemon::LockdownRequest& req) const {
  Value v;
  VTRY(doRoot(localapi::kLockdownSet, req.toJSON(), &v));
  return daemon::LockdownResult::fromJSON(v);
}

base::Result<daemon::LockdownResult> LocalClient::EmergencyRotate() const {
  Value v;
  VTRY(doRoot(localapi::kEmergencyRotate, std::nullopt, &v));
  return daemon::LockdownResult::fromJSON(v);
}

base::Result<bool> LocalClient::TerminalOn() const {
  Value v;
  VTRY(call(localapi::kTerminalGet, std::nullopt, &v));
  return json::boolOr(v, "on");
}

}  // namespace vintrel::localclient
