// The approver keys of this computer's users, held by the service: the
// private keys live in root-only files under the state folder, so the
// user's other programs can neither read nor use them, and each use waits
// for the person to confirm through the system's authentication agent.
// What goes out keeps the WebAuthn forms the coordination server checks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/codec.h"
#include "base/context.h"
#include "base/error.h"

namespace vintrel::daemon {

// The folder of the keys in the state folder, and the polkit action that
// guards each use.
inline constexpr char kApproverKeysDir[] = "approver-keys";
inline constexpr char kApproverAction[] = "com.velmora.approver.sign";
// The longest the person is given to confirm.
inline constexpr auto kVerifyTimeout = std::chrono::seconds(120);
// Largest credential id taken back from the app.
inline constexpr size_t kCredentialIdLen = 16;

inline const base::Sentinel ErrVerifyCancelled{"the confirmation was cancelled"};
inline const base::Sentinel ErrNoSuchKey{"this computer doesn't have that key any more"};
// The system's rules refuse the action to this user outright: no prompt
// was offered, so none is missing.
inline const base::Sentinel ErrVerifyRefused{"polkit's rules on this computer don't allow it for you"};
// The rules want the person asked, but nothing in their session can ask
// (no authentication agent).
inline const base::Sentinel ErrNoPrompt{"no password prompt could be shown"};

// Confirms that the person at the screen, who runs process pid as uid,
// wants what is described: the Linux counterpart of the authenticator's
// user-verification step.
class userVerifier {
 public:
  virtual ~userVerifier() = default;
  // Empty when confirmations can be asked on this computer (polkitd
  // answers and knows Velmora's action), else the sentence that says what
  // to install.
  virtual std::string unavailable() = 0;
  // No error once the person confirmed; ErrVerifyCancelled when they
  // dismissed the prompt.
  virtual base::Status verify(const base::Context& ctx, pid_t pid, uint32_t uid, const std::string& what) = 0;
};

// polkit's CheckAuthorization for kApproverAction with user interaction, on
// the system bus (authenticator_linux.cpp).
std::shared_ptr<userVerifier> polkitVerifier();

class approverKeys {
 public:
  struct made {
    base::Bytes credentialId;
    base::Bytes authenticatorData;  // with the attested credential
  };
  struct assertion {
    base::Bytes authenticatorData;
    base::Bytes signature;  // DER ECDSA over authenticatorData || SHA-256(clientData)
  };

  // A new key for uid, made for the relying party host once the person
  // confirmed.
  base::Result<made> create(const base::Context& ctx, userVerifier& v, const std::string& stateDir, pid_t pid,
                            uint32_t uid, const std::string& host);
  // uid's key signs clientData once the person confirmed what it says.
  base::Result<assertion> sign(const base::Context& ctx, userVerifier& v, const std::string& stateDir, pid_t pid,
                               uint32_t uid, const std::string& host, const base::Bytes& credentialId,
                               const std::string& clientData);
  // Removes uid's key; another user's key or a missing one is left alone.
  base::Status remove(const std::string& stateDir, uint32_t uid, const base::Bytes& credentialId);

 private:
  // One key file changes at a time; confirmations are asked outside it.
  std::mutex mu_;
};

// What a confirmation prompt names: the decision in a client data's
// challenge, or the client data itself when it holds none.
std::string decisionText(const std::string& clientData);

}  // namespace vintrel::daemon
