#include <mutex>

#include "base/codec.h"
#include "base/text.h"
#include "http/url.h"
#include "lock/lock.h"
#include "update/update.h"

namespace vintrel::update {

namespace json = base::json;

namespace {

std::mutex keyMu;
std::optional<PublicKey> theKey;

// A member that is there must have its type: "release manifest: version:
// want a text" rather than a release without a version.
base::Status text(const json::Value& v, std::string_view key, std::string& out) {
  const json::Value* m = json::getMember(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return base::failf("{}: want a text", key);
  out = m->get<std::string>();
  return {};
}

base::Status integer(const json::Value& v, std::string_view key, int64_t& out) {
  const json::Value* m = json::getMember(v, key);
  if (!m || m->is_null()) return {};
  if (!m->is_number_integer() || (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX)))
    return base::failf("{}: want an integer", key);
  out = m->get<int64_t>();
  return {};
}

base::Result<File> fileOf(const json::Value& v) {
  if (v.is_null()) return File{};
  if (!v.is_object()) return base::failf("want an object");
  File f;
  VTRY(text(v, "name", f.name));
  VTRY(text(v, "sha256", f.sha256));
  VTRY(integer(v, "size", f.size));
  return f;
}

base::Result<Manifest> decode(std::string_view t) {
  VASSIGN(json::Value v, json::parse(t));
  if (!v.is_object() && !v.is_null()) return base::failf("want a JSON object");
  Manifest m;
  if (v.is_null()) return m;
  VTRY(text(v, "version", m.version));
  VTRY(text(v, "released", m.released));
  if (!m.released.empty()) VTRY_WRAP(base::parseRFC3339(m.released), "released");
  if (const json::Value* files = json::getMember(v, "files"); files && !files->is_null()) {
    if (!files->is_object()) return base::failf("files: want an object");
    for (const auto& [k, f] : files->items()) {
      VASSIGN_WRAP(m.files[k], fileOf(f), "files: " + k);
    }
  }
  return m;
}

int64_t number(std::string_view piece) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!piece.empty() && !digit(piece.front())) piece.remove_prefix(1);
  while (!piece.empty() && !digit(piece.back())) piece.remove_suffix(1);
  if (piece.empty() || piece.size() > 18) return 0;
  int64_t n = 0;
  for (char c : piece) {
    if (!digit(c)) return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

void setReleaseKey(std::string_view base64) {
  auto b = base::base64Decode(base64);
  std::lock_guard l(keyMu);
  theKey.reset();
  if (b && b->size() == 32) {
    theKey.emplace();
    std::copy(b->begin(), b->end(), theKey->begin());
  }
}

std::optional<PublicKey> releaseKey() {
  std::lock_guard l(keyMu);
  return theKey;
}

base::Result<Manifest> parseManifest(std::string_view t) {
  auto m = decode(t);
  if (!m) return base::fail(m.error().wrap("release manifest"));
  return m;
}

base::Result<Manifest> Verify(std::string_view manifest, std::string_view signature, const PublicKey& key) {
  auto sig = base::base64Decode(base::trimSpace(signature), base::Base64::Std, {.skipLineBreaks = true});
  if (!sig || !lock::ed25519Verify(key, manifest, *sig)) return base::failf("{}", kNotSignedText);
  VASSIGN(Manifest m, parseManifest(manifest));
  if (m.version.empty()) return base::failf("release manifest has no version");
  return m;
}

base::Result<std::string> releaseBase(std::string_view serverURL) {
  auto u = http::parseURL(serverURL);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return base::failf("update: bad server URL {}", base::quote(serverURL));
  // What the service runs must come over a checked connection.
  if (!u->isTLS() && !http::isLoopbackHost(u->host))
    return base::failf("update: plain http is allowed only for a coordination server on this machine; use an https "
                       "URL instead of {}",
                       base::quote(serverURL));
  std::string b(serverURL);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/download";
}

std::array<int64_t, 3> parts(std::string_view v) {
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  std::array<int64_t, 3> out{};
  for (int i = 0; i < 3 && !v.empty(); i++) {
    size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    out[size_t(i)] = number(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

bool Newer(std::string_view a, std::string_view b) { return parts(a) > parts(b); }

base::Result<std::string> versionAnswer(std::string_view output) {
  constexpr std::string_view name = "VelmoraSetup ";
  std::string_view line = base::trimSpace(output.substr(0, output.find('\n')));
  std::string_view v = line.starts_with(name) ? base::trimSpace(line.substr(name.size())) : std::string_view{};
  if (v.empty() || v.find_first_of(" \t") != std::string_view::npos)
    return base::fail(base::errorf("it answered {}", base::quote(line.substr(0, 80))).mark(ErrNotTheRelease));
  return std::string(v);
}

base::Status installerIsRelease(std::string_view announced, const base::Result<std::string>& installer) {
  if (installer && parts(*installer) == parts(announced)) return {};
  if (!installer && !installer.error().is(ErrNotTheRelease)) return base::fail(installer.error());
  std::string why = installer ? fmt::format("release {} carries the installer of version {}", announced, *installer)
                              : fmt::format("the installer of release {} didn't tell its version ({})", announced,
                                            installer.error().message());
  return base::fail(base::Error(ErrNotTheRelease, fmt::format("{}: publish the installer of a {} build instead", why,
                                                              announced)));
}

json::Value UpdateStatus::toJSON() const {
  json::Value v = json::Value::object();
  v["current"] = current;
  if (!latest.empty()) v["latest"] = latest;
  v["available"] = available;
  if (!state.empty()) v["state"] = state;
  if (!error.empty()) v["error"] = error;
  if (autoUpdate) v["auto"] = true;
  if (!unsupported.empty()) v["unsupported"] = unsupported;
  return v;
}

UpdateStatus UpdateStatus::fromJSON(const json::Value& v) {
  UpdateStatus s;
  s.current = json::stringOr(v, "current");
  s.latest = json::stringOr(v, "latest");
  s.available = json::boolOr(v, "available");
  s.state = json::stringOr(v, "state");
  s.error = json::stringOr(v, "error");
  s.autoUpdate = json::boolOr(v, "auto");
  s.unsupported = json::stringOr(v, "unsupported");
  return s;
}

}  // namespace vintrel::update
