#include "localapi/routes.h"

#include <array>

namespace vintrel::localapi {

namespace {

constexpr std::array kAll{
    kStatus,         kLogin,           kLogout,          kDown,           kUp,
    kRoutingGet,     kRoutingSet,      kLockGet,         kLockSet,        kBoot,
    kRestart,        kWake,            kCert,            kClipboard,      kClipboardItem,
    kClipInbox,      kClipPasted,      kDropInbox,       kDrops,          kRemoteLink,
    kRemoteSession,  kServeGet,        kServeSet,        kAgentsGet,      kAgentsSet,
    kAgentJob,       kAgentRequests,   kAgentDecision,   kApproverGet,    kApproverSet,
    kApproverRemove, kApproverPending, kApproverVouch,   kApproverChallenge, kDeviceOnlyOff,
    kAuthenticatorGet, kAuthenticatorCreate, kAuthenticatorSign, kAuthenticatorRemove, kTerminalGet,
    kTerminalSet,    kUpdateGet,       kUpdateInstall,   kInputHelper,    kLockdownGet,
    kLockdownSet,    kEmergencyRotate, kRemoteHost,
};

}  // namespace

std::span<const Route> allRoutes() { return kAll; }

std::string fill(const Route& r, std::string_view value) {
  std::string_view p = r.path;
  size_t open = p.find('{');
  size_t close = p.find('}', open);
  if (open == std::string_view::npos || close == std::string_view::npos) return std::string(p);
  std::string out(p.substr(0, open));
  out += value;
  out += p.substr(close + 1);
  return out;
}

}  // namespace vintrel::localapi
