// The device approver's bound methods: this user's key, held by the node
// service and used only after the person confirms, registered as this
// computer's approver key; "approver.json" remembers which key it is; the
// signed decisions go to the service.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "base/files.h"
#include "desktop/approver.h"
#include "desktop/remote_settings.h"
#include "localapi/routes.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

namespace {

constexpr char kApproverFile[] = "approver.json";
// What confirms each use here.
constexpr char kApproverMethod[] = "your password";

std::optional<base::Bytes> bytesOf(const Value& v, std::string_view key) {
  auto s = json::getString(v, key);
  if (!s) return std::nullopt;
  auto b = base::base64Decode(*s);
  if (!b) return std::nullopt;
  return std::move(*b);
}

Value configJSON(const approverConfig& c) {
  Value v = Value::object();
  v["format"] = c.format;
  if (!c.credentialId.empty()) v["credentialId"] = base::base64Encode(c.credentialId);
  if (!c.tag.empty()) v["tag"] = c.tag;
  v["publicKey"] = base::base64Encode(c.publicKey);
  return v;
}

}  // namespace

Value approverState::toJSON() const {
  Value v = Value::object();
  v["available"] = available;
  if (!why.empty()) v["why"] = why;
  v["method"] = kApproverMethod;
  v["set"] = set;
  v["confirmed"] = confirmed;
  if (!activeAt.empty()) v["activeAt"] = activeAt;
  if (!fingerprint.empty()) v["fingerprint"] = fingerprint;
  if (mismatch) v["mismatch"] = true;
  v["deviceOnly"] = deviceOnly;
  return v;
}

ApproverFeature::ApproverFeature(App& app)
    : app_(app),
      approverLc_(std::chrono::duration_cast<std::chrono::seconds>(kApproverTimeout), app.ctx(), app.options().apiBase,
                  app.options().tokenPath) {
  app.bind(bindMethod("ApproverState", this, &ApproverFeature::ApproverState));
  app.bind(bindMethod("SetUpApprover", this, &ApproverFeature::SetUpApprover));
  app.bind(bindMethod("RemoveApprover", this, &ApproverFeature::RemoveApprover));
  app.bind(bindMethod("TurnOffDeviceOnly", this, &ApproverFeature::TurnOffDeviceOnly));
  app.bind(bindMethod("AgentDecide", this, &ApproverFeature::AgentDecide));
  app.bind(bindMethod("PendingApprovers", this, &ApproverFeature::PendingApprovers));
  app.bind(bindMethod("AllowComputer", this, &ApproverFeature::AllowComputer));
}

// -- the file -----------------------------------------------------------------

base::Result<std::string> ApproverFeature::approverPath() const {
  // The same folder as the remote settings.
  std::string dir = app_.options().remoteDir ? *app_.options().remoteDir
                                             : remoteFilesDir([](const char* n) { return std::getenv(n); });
  // Never a shared folder in its place: another user could plant a key there.
  if (dir.empty()) return base::fail(base::Error("can't find your configuration folder: set HOME"));
  return dir + "/" + kApproverFile;
}

std::optional<approverConfig> ApproverFeature::loadApprover() const {
  auto path = approverPath();
  if (!path) return std::nullopt;
  struct stat st{};
  // Only a file of this user's own counts.
  if (::lstat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  auto text = base::readFile(*path);
  if (!text) return std::nullopt;
  auto v = json::parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  approverConfig c;
  c.format = json::stringOr(*v, "format");
  c.credentialId = bytesOf(*v, "credentialId").value_or(base::Bytes{});
  c.publicKey = bytesOf(*v, "publicKey").value_or(base::Bytes{});
  if (c.publicKey.empty()) return std::nullopt;
  return c;
}

base::Status ApproverFeature::saveApprover(const approverConfig& c) const {
  VASSIGN(std::string path, approverPath());
  VTRY(base::ensurePrivateDir(path.substr(0, path.rfind('/'))));
  return base::writeFileAtomic(path, json::indented(c.toJSON()) + "\n", 0600);
}

Value approverConfig::toJSON() const { return configJSON(*this); }

// -- the authenticator in the service -------------------------------------------

base::Result<std::string> confirmProblem(const localClient& lc) {
  Value v;
  VTRY(lc.doRequest(localapi::kAuthenticatorGet, std::nullopt, &v));
  if (json::boolOr(v, "available")) return std::string();
  std::string why = json::stringOr(v, "why");
  return why.empty() ? std::string("Not available on this computer.") : why;
}

std::string ApproverFeature::approverAvailable() {
  auto why = confirmProblem(approverLc_);
  if (!why) return "Can't reach the service: " + why.error().message();
  return *why;
}

base::Result<approverConfig> ApproverFeature::approverCreate() {
  Value v;
  VTRY(approverLc_.doRequest(localapi::kAuthenticatorCreate, Value{{"host", app_.options().approvalsHost}},
                             &v));
  auto authData = bytesOf(v, "authenticatorData").value_or(base::Bytes{});
  VASSIGN(base::Bytes point, approver::PublicKeyFromAuthData(authData, app_.options().approvalsHost));
  auto id = bytesOf(v, "credentialId").value_or(base::Bytes{});
  if (id.empty()) return base::fail(base::Error("the service returned no credential ID"));
  return approverConfig{approver::kFormatWebAuthn, std::move(id), "", std::move(point)};
}

base::Result<approver::Signature> ApproverFeature::approverSignWith(const std::string& message,
                                                                    const approverConfig& c) {
  std::string client = approver::ClientDataJSON(message, app_.options().approvalsHost);
  Value ask{{"host", app_.options().approvalsHost},
            {"credentialId", base::base64Encode(c.credentialId)},
            {"clientData", base::base64Encode(client)}};
  Value v;
  VTRY(approverLc_.doRequest(localapi::kAuthenticatorSign, ask, &v));
  auto sig = bytesOf(v, "signature").value_or(base::Bytes{});
  if (sig.empty()) return base::fail(base::Error("the service returned no signature"));
  return approver::Signature{approver::kFormatWebAuthn, bytesOf(v, "authenticatorData").value_or(base::Bytes{}),
                             base::Bytes(client.begin(), client.end()), std::move(sig)};
}

base::Result<approver::Signature> ApproverFeature::approverSign(const std::string& message) {
  std::lock_guard l(mu_);
  auto c = loadApprover();
  if (!c)
    return base::fail(base::Error("this computer isn't set up to answer agent requests: set it up under AI agents"));
  if (c->format != approver::kFormatWebAuthn || c->credentialId.empty())
    return base::fail(base::Error("this computer's key isn't one the service holds: set it up again under AI agents"));
  return approverSignWith(message, *c);
}

void ApproverFeature::approverDelete(const approverConfig& c) {
  if (c.credentialId.empty()) return;
  (void)approverLc_.doRequest(localapi::kAuthenticatorRemove,
                              Value{{"credentialId", base::base64Encode(c.credentialId)}}, nullptr);
}

// -- bound methods --------------------------------------------------------------

base::Result<Value> ApproverFeature::ApproverState() {
  approverState st;
  if (std::string why = approverAvailable(); !why.empty()) {
    st.why = why;
    return st.toJSON();
  }
  Value v;
  if (auto ok = app_.lc().doRequest(localapi::kApproverGet, std::nullopt, &v); !ok) {
    st.why = "Can't reach the service: " + ok.error().message();
    return st.toJSON();
  }
  st.deviceOnly = json::boolOr(v, "deviceOnly");
  if (!json::boolOr(v, "eligible")) {
    std::string why = json::stringOr(v, "why");
    if (!why.empty()) why[0] = char(std::toupper(static_cast<unsigned char>(why[0])));
    st.why = why + ".";
    return st.toJSON();
  }
  st.available = true;
  std::optional<approverConfig> c;
  {
    std::lock_guard l(mu_);
    c = loadApprover();
  }
  const Value* key = json::getObject(v, "key");
  const Value* sent = json::getObject(v, "sent");
  if (c && key && sent) {
    if (json::stringOr(*key, "fingerprint") == json::stringOr(*sent, "fingerprint")) {
      st.set = true;
      st.confirmed = json::boolOr(*key, "confirmed");
      st.activeAt = json::stringOr(*key, "activeAt");
      st.fingerprint = json::stringOr(*sent, "fingerprint");
    } else {
      st.mismatch = true;
    }
  }
  return st.toJSON();
}

base::Result<Value> ApproverFeature::SetUpApprover() {
  if (std::string why = approverAvailable(); !why.empty()) return base::fail(base::Error(why));
  {
    std::lock_guard l(mu_);
    std::optional<approverConfig> old = loadApprover();
    VASSIGN(approverConfig made, approverCreate());
    approver::Key key{made.publicKey, made.format};
    if (auto ok = app_.lc().doRequest(localapi::kApproverSet, key.toJSON(), nullptr); !ok) {
      approverDelete(made);
      return base::fail(ok.error());
    }
    VTRY(saveApprover(made));
    if (old) approverDelete(*old);
  }
  return ApproverState();
}

base::Result<Value> ApproverFeature::RemoveApprover() {
  VTRY(app_.lc().doRequest(localapi::kApproverRemove, std::nullopt, nullptr));
  {
    std::lock_guard l(mu_);
    if (auto c = loadApprover()) approverDelete(*c);
    if (auto path = approverPath()) (void)base::removeFile(*path);
  }
  return ApproverState();
}

base::Result<Value> ApproverFeature::TurnOffDeviceOnly() {
  Value c;
  VTRY(app_.lc().doRequest(localapi::kApproverChallenge, std::nullopt, &c));
  std::string challenge = json::stringOr(c, "challenge");
  VASSIGN(approver::Signature sig, approverSign("agents-device-only-off|" + challenge));
  VTRY(app_.lc().doRequest(localapi::kDeviceOnlyOff,
                     Value{{"challenge", challenge}, {"signature", sig.toJSON()}}, nullptr));
  return ApproverState();
}

base::Status ApproverFeature::AgentDecide(const std::string& id, bool allow) {
  Value body{{"allow", allow}};
  if (allow) {
    // Without a way to confirm, the service shows the app no challenge:
    // say why rather than that the request is gone.
    if (std::string why = approverAvailable(); !why.empty()) return base::fail(base::Error(why));
    Value list;
    VTRY(app_.lc().doRequest(localapi::kAgentRequests, std::nullopt, &list));
    std::string challenge;
    bool found = false;
    if (list.is_array())
      for (const auto& r : list)
        if (r.is_object() && json::stringOr(r, "id") == id && json::boolOr(r, "canDecide")) {
          challenge = json::stringOr(r, "challenge");
          found = true;
          break;
        }
    if (!found || challenge.empty()) return base::fail(base::Error("this request isn't waiting here any more"));
    VASSIGN(approver::Signature sig, approverSign(id + "|allow|" + challenge));
    body["signature"] = sig.toJSON();
  }
  return app_.lc().doRequest(localapi::kAgentDecision.method, localapi::fill(localapi::kAgentDecision, pathEscape(id)),
                            body, nullptr);
}

base::Result<Value> ApproverFeature::PendingApprovers() {
  Value v;
  VTRY(app_.lc().doRequest(localapi::kApproverPending, std::nullopt, &v));
  if (!v.is_array()) return Value::array();
  return v;
}

base::Status ApproverFeature::AllowComputer(const std::string& id, const std::string&, const std::string& fingerprint) {
  Value c;
  VTRY(app_.lc().doRequest(localapi::kApproverChallenge, std::nullopt, &c));
  std::string challenge = json::stringOr(c, "challenge");
  VASSIGN(approver::Signature sig, approverSign("approver-add|" + id + "|" + fingerprint + "|" + challenge));
  return app_.lc().doRequest(localapi::kApproverVouch,
                       Value{{"machineId", id}, {"fingerprint", fingerprint}, {"challenge", challenge},
                             {"signature", sig.toJSON()}},
                       nullptr);
}

}  // namespace vintrel::desktop
