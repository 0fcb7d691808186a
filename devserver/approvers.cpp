#include "devserver/approvers.h"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "base/text.h"

namespace vintrel::devserver {

namespace json = base::json;

namespace {

// An uncompressed P-256 point, and authenticator data up to the counter.
constexpr size_t kPointLen = 65;
constexpr size_t kAuthDataHeadLen = 37;
constexpr uint8_t kUserPresent = 0x01;
constexpr uint8_t kUserVerified = 0x04;

Reply refuse(int status, std::string msg) { return Reply{status, Json{{"error", std::move(msg)}}}; }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

base::Bytes sha256(std::span<const uint8_t> data) {
  base::Bytes md(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &n, EVP_sha256(), nullptr);
  return md;
}

std::optional<base::Bytes> bytesOf(const Json& obj, std::string_view key) {
  auto s = json::getString(obj, key);
  if (!s) return std::nullopt;
  auto b = base::base64Decode(*s);
  if (!b) return std::nullopt;
  return std::move(*b);
}

using pkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The P-256 public key of a 65-byte point; null when it is none.
pkeyPtr p256Key(const base::Bytes& point) {
  pkeyPtr out(nullptr, EVP_PKEY_free);
  if (point.size() != kPointLen || point[0] != 0x04) return out;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> b(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!b || OSSL_PARAM_BLD_push_utf8_string(b.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(b.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1)
    return out;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(b.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* k = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &k, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return out;
  out.reset(k);
  // fromdata takes any bytes; the point must lie on the curve.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(EVP_PKEY_CTX_new(k, nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) out.reset();
  return out;
}

bool verifyP256(const base::Bytes& point, std::span<const uint8_t> data, std::span<const uint8_t> der) {
  pkeyPtr k = p256Key(point);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!k || !c || EVP_DigestVerifyInit(c.get(), nullptr, EVP_sha256(), nullptr, k.get()) != 1) return false;
  return EVP_DigestVerify(c.get(), der.data(), der.size(), data.data(), data.size()) == 1;
}

}  // namespace

std::string keyFingerprint(const base::Bytes& key) {
  base::Bytes md = sha256(key);
  std::string hex = base::hexEncode(std::span<const uint8_t>(md).first(6));
  return hex.substr(0, 4) + " " + hex.substr(4, 4) + " " + hex.substr(8, 4);
}

std::string assertionProblem(const Json& sig, std::string_view message, std::string_view host,
                             const base::Bytes& point, uint32_t* counter) {
  if (!sig.is_object()) return "the decision isn't signed";
  if (json::stringOr(sig, "format") != "webauthn") return "the signature isn't a WebAuthn assertion";
  auto authData = bytesOf(sig, "authenticatorData");
  auto client = bytesOf(sig, "clientDataJson");
  auto der = bytesOf(sig, "signature");
  if (!authData || !client || !der || der->empty()) return "the signature is incomplete";

  auto cd = json::parse(std::string_view(reinterpret_cast<const char*>(client->data()), client->size()));
  if (!cd || !cd->is_object()) return "the client data isn't a JSON object";
  if (json::stringOr(*cd, "type") != "webauthn.get") return "the client data isn't for an assertion";
  if (json::stringOr(*cd, "challenge") != base::base64Encode(message, base::Base64::UrlRaw))
    return "the signature is for another decision";
  if (json::stringOr(*cd, "origin") != "https://" + std::string(host)) return "the signature is for another site";
  if (json::boolOr(*cd, "crossOrigin")) return "the signature was made across origins";

  if (authData->size() < kAuthDataHeadLen) return "the authenticator data is too short";
  base::Bytes rp = sha256(base::asBytes(host));
  if (!std::equal(rp.begin(), rp.end(), authData->begin())) return "the authenticator data is for another site";
  uint8_t flags = (*authData)[32];
  if (!(flags & kUserPresent) || !(flags & kUserVerified)) return "the person didn't confirm the decision";

  base::Bytes signedBytes = *authData;
  base::Bytes digest = sha256(*client);
  signedBytes.insert(signedBytes.end(), digest.begin(), digest.end());
  if (!verifyP256(point, signedBytes, *der)) return "the signature doesn't match the approver key";
  const auto& a = *authData;
  *counter = uint32_t(a[33]) << 24 | uint32_t(a[34]) << 16 | uint32_t(a[35]) << 8 | uint32_t(a[36]);
  return "";
}

Json Approvers::keyView(const key& k) const {
  Json v = Json::object();
  v["format"] = k.format;
  v["fingerprint"] = k.fingerprint;
  v["confirmed"] = k.confirmed;
  v["addedAt"] = k.addedAt;
  if (!k.activeAt.empty()) v["activeAt"] = k.activeAt;
  if (!k.vouchedBy.empty()) v["vouchedBy"] = k.vouchedBy;
  return v;
}

Reply Approvers::status(const Json& machine) const {
  std::lock_guard l(mu_);
  Json v = Json::object();
  auto it = keys_.find(machine["id"]);
  v["key"] = it == keys_.end() ? Json() : keyView(it->second);
  bool eligible = !json::stringOr(machine, "user").empty();
  v["eligible"] = eligible;
  if (!eligible) v["why"] = "only a person's machines can approve";
  v["deviceOnly"] = deviceOnly_;
  return Reply{200, v};
}

Reply Approvers::setKey(const Json& machine, const Json& body) {
  if (json::stringOr(machine, "user").empty()) return refuse(403, "only a person's machines can approve");
  if (json::stringOr(body, "format") != "webauthn") return refuse(400, "the key's format isn't webauthn");
  auto point = bytesOf(body, "publicKey");
  if (!point || !p256Key(*point)) return refuse(400, "the public key isn't a P-256 point");
  key k;
  k.point = *point;
  k.format = "webauthn";
  k.fingerprint = keyFingerprint(*point);
  k.addedAt = base::formatRFC3339(clock_.now(), true);
  std::lock_guard l(mu_);
  // A new key starts over: it waits for confirmation again.
  keys_[machine["id"]] = k;
  return Reply{200, Json::object()};
}

Reply Approvers::removeKey(const Json& machine) {
  std::lock_guard l(mu_);
  keys_.erase(machine["id"].get<std::string>());
  return Reply{200, Json::object()};
}

Reply Approvers::challenge(const Json& machine) {
  std::string c = randomHex(16);
  std::lock_guard l(mu_);
  base::SysTime now = clock_.now();
  std::erase_if(challenges_, [now](const auto& e) { return e.second.expires <= now; });
  challenges_[c] = issued{machine["id"], now + kApproverChallengeTTL};
  return Reply{200, Json{{"challenge", c}}};
}

bool Approvers::takeChallenge(const std::string& machineId, const std::string& challenge) {
  auto it = challenges_.find(challenge);
  if (it == challenges_.end() || it->second.machineId != machineId) return false;
  bool fresh = it->second.expires > clock_.now();
  challenges_.erase(it);
  return fresh;
}

Reply Approvers::pending(const Json& machine) const {
  std::string user = lower(json::stringOr(machine, "user"));
  Json out = Json::array();
  if (user.empty()) return Reply{200, out};
  std::lock_guard l(mu_);
  for (const auto& m : coord_.machines()) {
    if (m["id"] == machine["id"] || lower(json::stringOr(m, "user")) != user) continue;
    auto it = keys_.find(m["id"]);
    if (it == keys_.end() || it->second.confirmed) continue;
    Json p = Json::object();
    p["id"] = m["id"];
    p["name"] = m["name"];
    if (!json::stringOr(m, "os").empty()) p["os"] = m["os"];
    p["format"] = it->second.format;
    p["fingerprint"] = it->second.fingerprint;
    p["addedAt"] = it->second.addedAt;
    p["addedBy"] = m["user"];
    out.push_back(std::move(p));
  }
  return Reply{200, out};
}

std::string Approvers::checkLocked(const std::string& machineId, const std::string& message, const Json* sig) {
  auto it = keys_.find(machineId);
  if (it == keys_.end() || !it->second.confirmed) return "this computer isn't a confirmed approver";
  key& k = it->second;
  if (!k.activeAt.empty())
    if (auto at = base::parseRFC3339(k.activeAt); at && *at > clock_.now())
      return "this computer's approver key isn't active yet";
  uint32_t counter = 0;
  if (std::string why = assertionProblem(sig ? *sig : Json(), message, host_, k.point, &counter); !why.empty())
    return why;
  // A counter that doesn't move on is a copy of the key or a replay.
  if ((counter != 0 || k.counter != 0) && counter <= k.counter) return "the signature was used before";
  k.counter = counter;
  return "";
}

std::string Approvers::checkDecision(const Json& machine, const std::string& message, const Json* sig) {
  std::lock_guard l(mu_);
  return checkLocked(machine["id"], message, sig);
}

Reply Approvers::vouch(const Json& machine, const Json& body) {
  std::string target = json::stringOr(body, "machineId"), fingerprint = json::stringOr(body, "fingerprint");
  std::string challenge = json::stringOr(body, "challenge");
  Reply t = coord_.machine(target);
  std::string user = lower(json::stringOr(machine, "user"));
  if (target.empty() || t.status != 200 || user.empty() || lower(json::stringOr(t.body, "user")) != user)
    return refuse(404, "no such machine");
  target = t.body["id"];
  std::lock_guard l(mu_);
  if (!takeChallenge(machine["id"], challenge)) return refuse(403, "the challenge isn't one this computer was given");
  std::string message = "approver-add|" + target + "|" + fingerprint + "|" + challenge;
  if (std::string why = checkLocked(machine["id"], message, json::getMember(body, "signature")); !why.empty())
    return refuse(403, why);
  auto it = keys_.find(target);
  if (it == keys_.end() || it->second.fingerprint != fingerprint)
    return refuse(409, "that computer's key has changed: look at its fingerprint again");
  if (!it->second.confirmed) {
    it->second.confirmed = true;
    it->second.vouchedBy = json::stringOr(machine, "name");
  }
  return Reply{200, Json::object()};
}

Reply Approvers::deviceOnlyOff(const Json& machine, const Json& body) {
  std::string challenge = json::stringOr(body, "challenge");
  std::lock_guard l(mu_);
  if (!takeChallenge(machine["id"], challenge)) return refuse(403, "the challenge isn't one this computer was given");
  if (std::string why = checkLocked(machine["id"], "agents-device-only-off|" + challenge,
                                    json::getMember(body, "signature"));
      !why.empty())
    return refuse(403, why);
  deviceOnly_ = false;
  return Reply{200, Json::object()};
}

bool Approvers::deviceOnly() const {
  std::lock_guard l(mu_);
  return deviceOnly_;
}

Json Approvers::list() const {
  std::lock_guard l(mu_);
  Json keys = Json::array();
  for (const auto& [id, k] : keys_) {
    Json v = keyView(k);
    v["machineId"] = id;
    v["publicKey"] = base::base64Encode(k.point);
    v["counter"] = k.counter;
    keys.push_back(std::move(v));
  }
  return Json{{"host", host_}, {"deviceOnly", deviceOnly_}, {"keys", keys}};
}

Reply Approvers::confirm(const std::string& ref, const Json& body) {
  Reply m = coord_.machine(ref);
  if (m.status != 200) return m;
  std::string activeAt = json::stringOr(body, "activeAt");
  if (!activeAt.empty() && !base::parseRFC3339(activeAt)) return refuse(400, "activeAt is an RFC 3339 time");
  std::lock_guard l(mu_);
  auto it = keys_.find(m.body["id"]);
  if (it == keys_.end()) return refuse(409, "that machine has sent no approver key");
  it->second.confirmed = true;
  it->second.activeAt = activeAt;
  return Reply{200, keyView(it->second)};
}

Reply Approvers::settings(const Json& body) {
  auto on = json::getBool(body, "deviceOnly");
  if (!on) return refuse(400, "want {\"deviceOnly\": true}");
  std::lock_guard l(mu_);
  deviceOnly_ = *on;
  return Reply{200, Json{{"deviceOnly", deviceOnly_}}};
}

}  // namespace vintrel::devserver
