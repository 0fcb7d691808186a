// Every route of the local API: its method, its path and the most body it
// takes. The service registers these and the clients call them, so a route
// is named once.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vintrel::localapi {

// Who may use a route beyond a holder of the token, as far as the desktop
// app is concerned (the service applies it before the route runs; the root
// token is each route's own).
enum class Right : unsigned char {
  // Every holder of the token.
  open,
  // The desktop app only: its process as the app runs, and the person at
  // the screen confirmed the app's rights for this run of it.
  app,
  // Every holder of the token, and more for the app, checked the same way
  // when the route asks.
  moreForApp,
};

struct Route {
  const char* method;
  // A "{name}" segment stands for one value (see fill).
  const char* path;
  // The most body the route takes; 0 when it takes none. The service
  // refuses a longer one before the route sees it.
  size_t maxBody = 0;
  Right right = Right::open;
};

// The node: status, sign-in, connection, routing choices.
inline constexpr Route kStatus{"GET", "/localapi/v0/status"};
inline constexpr Route kLogin{"POST", "/localapi/v0/login", 4096};
inline constexpr Route kLogout{"POST", "/localapi/v0/logout"};
inline constexpr Route kDown{"POST", "/localapi/v0/down"};
inline constexpr Route kUp{"POST", "/localapi/v0/up"};
inline constexpr Route kRoutingGet{"GET", "/localapi/v0/routing"};
inline constexpr Route kRoutingSet{"POST", "/localapi/v0/routing", 8192};

// Device signing.
inline constexpr Route kLockGet{"GET", "/localapi/v0/lock"};
inline constexpr Route kLockSet{"POST", "/localapi/v0/lock", 65536};

// This machine: boot entries, restart, wake, certificate.
inline constexpr Route kBoot{"GET", "/localapi/v0/boot"};
inline constexpr Route kRestart{"POST", "/localapi/v0/restart", 1024, Right::moreForApp};
inline constexpr Route kWake{"POST", "/localapi/v0/wake", 1024};
inline constexpr Route kCert{"POST", "/localapi/v0/cert", 0, Right::app};

// The shared clipboard and file drops.
inline constexpr Route kClipboard{"POST", "/localapi/v0/clipboard", 2878120};
inline constexpr Route kClipboardItem{"GET", "/localapi/v0/clipboard/{id}"};
inline constexpr Route kClipInbox{"GET", "/localapi/v0/clip-inbox"};
inline constexpr Route kClipPasted{"POST", "/localapi/v0/clip-inbox/{seq}", 2048};
inline constexpr Route kDropInbox{"GET", "/localapi/v0/drop-inbox"};
inline constexpr Route kDrops{"POST", "/localapi/v0/drops", 2048};

// The remote desktop.
inline constexpr Route kRemoteLink{"POST", "/localapi/v0/remote-link", 1024};
inline constexpr Route kRemoteSession{"POST", "/localapi/v0/remote-session", 1024, Right::moreForApp};
// The app's registration for remote-desktop connections as the service
// sees it: {"refused": why} while the person at the screen holds it back.
inline constexpr Route kRemoteHost{"GET", "/localapi/v0/remote-host"};

// Hosted services.
inline constexpr Route kServeGet{"GET", "/localapi/v0/serve"};
inline constexpr Route kServeSet{"POST", "/localapi/v0/serve", 4096};

// AI agents.
inline constexpr Route kAgentsGet{"GET", "/localapi/v0/agents"};
inline constexpr Route kAgentsSet{"POST", "/localapi/v0/agents", 1024, Right::moreForApp};
inline constexpr Route kAgentJob{"POST", "/localapi/v0/agent/job", 1114112};
inline constexpr Route kAgentRequests{"GET", "/localapi/v0/agent/requests", 0, Right::moreForApp};
inline constexpr Route kAgentDecision{"POST", "/localapi/v0/agent/requests/{id}", 8192, Right::app};

// The device approver and the authenticator.
inline constexpr Route kApproverGet{"GET", "/localapi/v0/approver"};
inline constexpr Route kApproverSet{"POST", "/localapi/v0/approver", 4096, Right::app};
inline constexpr Route kApproverRemove{"POST", "/localapi/v0/approver/remove", 0, Right::app};
inline constexpr Route kApproverPending{"GET", "/localapi/v0/approver/pending", 0, Right::app};
inline constexpr Route kApproverVouch{"POST", "/localapi/v0/approver/vouch", 8192, Right::app};
inline constexpr Route kApproverChallenge{"POST", "/localapi/v0/approver/challenge", 0, Right::app};
inline constexpr Route kDeviceOnlyOff{"POST", "/localapi/v0/agents/device-only-off", 8192, Right::app};
inline constexpr Route kAuthenticatorGet{"GET", "/localapi/v0/authenticator"};
inline constexpr Route kAuthenticatorCreate{"POST", "/localapi/v0/authenticator/create", 4096, Right::app};
inline constexpr Route kAuthenticatorSign{"POST", "/localapi/v0/authenticator/sign", 8192, Right::app};
inline constexpr Route kAuthenticatorRemove{"POST", "/localapi/v0/authenticator/remove", 4096, Right::app};

// The terminal switch, updates, the input helper.
inline constexpr Route kTerminalGet{"GET", "/localapi/v0/terminal"};
inline constexpr Route kTerminalSet{"POST", "/localapi/v0/terminal", 1024};
inline constexpr Route kUpdateGet{"GET", "/localapi/v0/update"};
inline constexpr Route kUpdateInstall{"POST", "/localapi/v0/update"};
inline constexpr Route kInputHelper{"POST", "/localapi/v0/input-helper", 0, Right::app};

// Lockdown.
inline constexpr Route kLockdownGet{"GET", "/localapi/v0/lockdown"};
inline constexpr Route kLockdownSet{"POST", "/localapi/v0/lockdown", 4096};
inline constexpr Route kEmergencyRotate{"POST", "/localapi/v0/emergency/rotate"};

// Every route above, once.
std::span<const Route> allRoutes();

// The route's path with its "{name}" segment replaced by value (escaped
// by the caller); the path unchanged when it has none.
std::string fill(const Route& r, std::string_view value);

}  // namespace vintrel::localapi
