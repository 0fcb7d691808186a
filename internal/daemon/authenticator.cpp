#include "daemon/authenticator.h"

#include <openssl/rand.h>

#include "approver/webauthn.h"
#include "base/files.h"
#include "base/json.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

// A key file: whose it is, for which relying party, the private key and
// the signature counter.
struct keyFile {
  uint32_t uid = 0;
  std::string host;
  base::Bytes pkcs8;
  uint32_t counter = 0;
};

std::string keyPath(const std::string& stateDir, const base::Bytes& id) {
  return stateDir + "/" + kApproverKeysDir + "/" + base::hexEncode(id) + ".json";
}

base::Status saveKey(const std::string& stateDir, const base::Bytes& id, const keyFile& k) {
  VTRY(base::ensurePrivateDir(stateDir + "/" + kApproverKeysDir));
  Value v = Value::object();
  v["uid"] = k.uid;
  v["host"] = k.host;
  v["key"] = base::base64Encode(k.pkcs8);
  v["counter"] = k.counter;
  return base::writeFileAtomic(keyPath(stateDir, id), json::indented(v), 0600);
}

// uid's key of that id; a key of another user reads as missing.
base::Result<keyFile> loadKey(const std::string& stateDir, const base::Bytes& id, uint32_t uid) {
  if (id.empty() || id.size() > kCredentialIdLen) return base::fail(ErrNoSuchKey);
  auto text = base::readFile(keyPath(stateDir, id));
  if (!text) return base::fail(ErrNoSuchKey);
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return base::fail(base::Error("the stored key is damaged"));
  keyFile k;
  k.uid = uint32_t(json::getInt(*v, "uid").value_or(-1));
  k.host = json::stringOr(*v, "host");
  k.pkcs8 = base::base64Decode(json::stringOr(*v, "key")).value_or(base::Bytes{});
  k.counter = uint32_t(json::getInt(*v, "counter").value_or(0));
  if (json::getInt(*v, "uid") != int64_t(uid)) return base::fail(ErrNoSuchKey);
  return k;
}

// A refusal by the rules reads as the authenticator failing to act, as
// a hardware authenticator's own refusal would.
base::Status asAuthenticator(base::Status s, std::string_view what) {
  if (!s && s.error().is(ErrVerifyRefused)) return base::failf("the authenticator couldn't {} ({})", what, s.error());
  return s;
}

}  // namespace

std::string decisionText(const std::string& clientData) {
  auto v = json::parse(clientData);
  if (v && v->is_object())
    if (auto c = json::getString(*v, "challenge"))
      if (auto b = base::base64Decode(*c, base::Base64::UrlRaw)) return std::string(b->begin(), b->end());
  return clientData;
}

base::Result<approverKeys::made> approverKeys::create(const base::Context& ctx, userVerifier& v,
                                                      const std::string& stateDir, pid_t pid, uint32_t uid,
                                                      const std::string& host) {
  VTRY(asAuthenticator(v.verify(ctx, pid, uid, "make a key that answers agent requests on this computer"), "make a key"));
  VASSIGN(approver::es256Key key, approver::newES256Key());
  base::Bytes id(kCredentialIdLen);
  if (RAND_bytes(id.data(), int(id.size())) != 1) return base::fail(base::Error("no random bytes"));
  {
    std::lock_guard l(mu_);
    VTRY(saveKey(stateDir, id, keyFile{uid, host, key.pkcs8, 0}));
  }
  uint8_t flags = approver::kFlagUserPresent | approver::kFlagUserVerified;
  return made{id, approver::attestedAuthenticatorData(host, flags, 0, id, key.point)};
}

base::Result<approverKeys::assertion> approverKeys::sign(const base::Context& ctx, userVerifier& v,
                                                         const std::string& stateDir, pid_t pid, uint32_t uid,
                                                         const std::string& host, const base::Bytes& credentialId,
                                                         const std::string& clientData) {
  {
    std::lock_guard l(mu_);
    VASSIGN(keyFile k, loadKey(stateDir, credentialId, uid));
    if (k.host != host) return base::fail(ErrNoSuchKey);
  }
  VTRY(asAuthenticator(v.verify(ctx, pid, uid, decisionText(clientData)), "sign"));
  std::lock_guard l(mu_);
  // Read again: the key may have been removed while the person confirmed.
  VASSIGN(keyFile k, loadKey(stateDir, credentialId, uid));
  k.counter++;
  VTRY(saveKey(stateDir, credentialId, k));
  uint8_t flags = approver::kFlagUserPresent | approver::kFlagUserVerified;
  base::Bytes authData = approver::authenticatorData(host, flags, k.counter);
  VASSIGN(base::Bytes sig, approver::signES256(k.pkcs8, approver::signedBytes(authData, base::asBytes(clientData))));
  return assertion{std::move(authData), std::move(sig)};
}

base::Status approverKeys::remove(const std::string& stateDir, uint32_t uid, const base::Bytes& credentialId) {
  std::lock_guard l(mu_);
  if (!loadKey(stateDir, credentialId, uid)) return {};
  return base::removeFile(keyPath(stateDir, credentialId));
}

}  // namespace vintrel::daemon
