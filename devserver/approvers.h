// Device approvers at the development server: each machine's approver key
// as it sent it, confirmed from the dashboard (control API) or vouched for
// by a confirmed approver of the same person; one-use challenges; the
// workspace's device-only switch; and the check of every signed decision.
// A decision is a WebAuthn assertion over the decision's text, checked
// here on its own with OpenSSL: client data type, challenge and origin,
// the relying party's hash, the flags, the counter and the ECDSA P-256
// signature with the signer's confirmed key. Kept in memory only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/codec.h"
#include "devserver/coord.h"

namespace vintrel::devserver {

// The relying party approver keys are made for, unless --approvals-host
// names another; the origin is "https://" and the host.
inline constexpr char kDefaultApprovalsHost[] = "approvals.velmora.net";
// How long a challenge may wait for its signed answer.
inline constexpr auto kApproverChallengeTTL = std::chrono::minutes(5);

// Why sig (the node's {format, authenticatorData, clientDataJson,
// signature}, bytes in standard base64) is not point's assertion over
// message for host; empty when it is. The assertion's counter goes to
// *counter.
std::string assertionProblem(const Json& sig, std::string_view message, std::string_view host,
                             const base::Bytes& point, uint32_t* counter);

// "e3b0 c442 98fc": the first 6 bytes of the key's SHA-256 digest.
std::string keyFingerprint(const base::Bytes& key);

class Approvers {
 public:
  Approvers(Coordinator& coord, std::string host, base::Clock& clock = base::systemClock())
      : coord_(coord), host_(std::move(host)), clock_(clock) {}

  // The node's calls; machine is the caller's view.
  Reply status(const Json& machine) const;                 // GET /machine/approver-key
  Reply setKey(const Json& machine, const Json& body);     // POST /machine/approver-key {publicKey, format}
  Reply removeKey(const Json& machine);                    // POST /machine/approver-key/remove
  Reply challenge(const Json& machine);                    // POST /machine/approver/challenge -> {challenge}
  Reply pending(const Json& machine) const;                // GET /machine/approver/pending
  Reply vouch(const Json& machine, const Json& body);      // POST /machine/approver/vouch
  Reply deviceOnlyOff(const Json& machine, const Json& body);  // POST /machine/agent-settings/device-only-off

  // Why sig is not a valid decision over message by machine's confirmed
  // key; empty when it is (the key's counter then moves on).
  std::string checkDecision(const Json& machine, const std::string& message, const Json* sig);
  bool deviceOnly() const;

  // Control API.
  Json list() const;                                       // GET /control/approvers
  Reply confirm(const std::string& ref, const Json& body);  // {activeAt?}
  Reply settings(const Json& body);                        // {deviceOnly}

 private:
  struct key {
    base::Bytes point;
    std::string format, fingerprint, addedAt, activeAt, vouchedBy;
    bool confirmed = false;
    uint32_t counter = 0;
  };
  struct issued {
    std::string machineId;
    base::SysTime expires{};
  };
  Json keyView(const key& k) const;
  // Takes machine's challenge (once); false when it isn't one it was given.
  bool takeChallenge(const std::string& machineId, const std::string& challenge);
  std::string checkLocked(const std::string& machineId, const std::string& message, const Json* sig);

  Coordinator& coord_;
  std::string host_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, key> keys_;  // by machine id
  std::map<std::string, issued> challenges_;
  bool deviceOnly_ = false;
};

}  // namespace vintrel::devserver
