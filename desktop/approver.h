// The device approver: this user's key, held by the node service and used
// only after the person confirms, registered as this computer's approver
// key; the signed decisions on agent requests and new approvers.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "approver/approver.h"
#include "approver/webauthn.h"
#include "desktop/app.h"

namespace vintrel::desktop {

// "approver.json": which key of the service is this user's approver key.
struct approverConfig {
  std::string format;
  base::Bytes credentialId;  // omitted when empty
  std::string tag;           // never written by this program
  base::Bytes publicKey;     // the 65-byte P-256 point

  base::json::Value toJSON() const;
};

// What the approver methods tell the page.
struct approverState {
  bool available = false;
  std::string why;
  bool set = false;
  bool confirmed = false;
  std::string activeAt;
  std::string fingerprint;
  bool mismatch = false;
  bool deviceOnly = false;

  base::json::Value toJSON() const;
};

// The longest a use of the approver key may wait for the person.
inline constexpr auto kApproverTimeout = 150s;

// Why the person at this computer can't be asked to confirm what the app
// does for them, as the service says (for the app's rights and the approver
// key alike: it asks through polkit); empty when they can.
base::Result<std::string> confirmProblem(const localClient& lc);

class ApproverFeature final : public Feature {
 public:
  explicit ApproverFeature(App& app);

  // -- bound methods --
  base::Result<base::json::Value> ApproverState();
  base::Result<base::json::Value> SetUpApprover();
  base::Result<base::json::Value> RemoveApprover();
  base::Result<base::json::Value> TurnOffDeviceOnly();
  base::Status AgentDecide(const std::string& id, bool allow);
  base::Result<base::json::Value> PendingApprovers();
  base::Status AllowComputer(const std::string& id, const std::string& name, const std::string& fingerprint);

 private:
  base::Result<std::string> approverPath() const;
  std::optional<approverConfig> loadApprover() const;
  base::Status saveApprover(const approverConfig& c) const;
  // Empty when approver keys can be used here, else why not.
  std::string approverAvailable();
  base::Result<approverConfig> approverCreate();
  base::Result<approver::Signature> approverSign(const std::string& message);
  base::Result<approver::Signature> approverSignWith(const std::string& message, const approverConfig& c);
  void approverDelete(const approverConfig& c);

  App& app_;
  // Uses of the approver key wait for the person to confirm.
  localClient approverLc_;
  // Around every read, write and removal of "approver.json" and every use
  // of the key.
  std::mutex mu_;
};

}  // namespace vintrel::desktop
