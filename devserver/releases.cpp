#include "devserver/releases.h"

#include <openssl/evp.h>

#include <filesystem>
#include <memory>
#include <set>

#include "base/codec.h"
#include "base/files.h"

namespace vintrel::devserver {

namespace json = base::json;

namespace {

using pkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

pkeyPtr keyOf(const std::string& seedText) {
  auto seed = base::base64Decode(seedText);
  if (!seed || seed->size() != 32) return pkeyPtr(nullptr, EVP_PKEY_free);
  return pkeyPtr(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size()), EVP_PKEY_free);
}

// Plain Ed25519 over the bytes, as standard base64; "" when the seed is bad.
std::string sign(const std::string& seedText, const std::string& msg) {
  auto p = keyOf(seedText);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!p || !c || EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, p.get()) != 1) return {};
  unsigned char sig[64];
  size_t n = sizeof sig;
  if (EVP_DigestSign(c.get(), sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) != 1) return {};
  return base::base64Encode(std::span<const uint8_t>(sig, n));
}

Reply refuse(int status, std::string msg) { return Reply{status, Json{{"error", std::move(msg)}}}; }

}  // namespace

std::string Releases::publicKey() const {
  auto p = keyOf(seed_);
  unsigned char pub[32];
  size_t n = sizeof pub;
  if (!p || EVP_PKEY_get_raw_public_key(p.get(), pub, &n) != 1) return {};
  return base::base64Encode(std::span<const uint8_t>(pub, n));
}

Reply Releases::publish(const Json& req) {
  const Json* m = json::getMember(req, "manifest");
  if (!m || !(m->is_string() || m->is_object())) return refuse(400, "manifest: want a JSON text or object");
  std::string manifest = m->is_string() ? m->get<std::string>() : json::compact(*m);
  std::map<std::string, std::string> files;
  if (const Json* f = json::getObject(req, "files")) {
    for (const auto& [path, content] : f->items()) {
      auto b = content.is_string() ? base::base64Decode(content.get<std::string>()) : base::Result<base::Bytes>();
      if (!content.is_string() || !b) return refuse(400, "files: " + path + ": want standard base64");
      files[path] = std::string(b->begin(), b->end());
    }
  }
  std::string sig;
  if (auto s = json::getString(req, "signature")) {
    sig = *s;
  } else {
    std::string seed = json::stringOr(req, "signSeed", seed_);
    if (seed.empty()) return refuse(409, "no release key: start the server with --release-seed, or give signSeed");
    sig = sign(seed, manifest);
    if (sig.empty()) return refuse(400, "signSeed: want the standard base64 of 32 bytes");
  }
  std::lock_guard l(mu_);
  if (auto st = save(manifest, sig, files); !st) return refuse(500, "keep the release: " + st.error().message());
  manifest_ = std::move(manifest);
  signature_ = sig;
  files_ = std::move(files);
  published_ = true;
  return Reply{200, Json{{"signature", sig}}};
}

base::Status Releases::save(const std::string& manifest, const std::string& signature,
                            const std::map<std::string, std::string>& files) {
  if (dir_.empty()) return {};
  Json index{{"manifest", manifest}, {"signature", signature}, {"files", Json::object()}};
  std::set<std::string> kept = {kReleaseIndex};
  for (const auto& [path, content] : files) {
    std::string sum = sha256Hex(content);
    index["files"][path] = sum;
    if (kept.insert(sum).second) VTRY(base::writeFileAtomic(dir_ + "/" + sum, content));
  }
  VTRY(base::writeFileAtomic(dir_ + "/" + kReleaseIndex, json::indented(index)));
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir_, ec))
    if (!kept.contains(e.path().filename().string())) std::filesystem::remove(e.path(), ec);
  return {};
}

base::Status Releases::load() {
  if (dir_.empty()) return {};
  std::string indexPath = dir_ + "/" + kReleaseIndex;
  auto text = base::readFile(indexPath);
  if (!text) return text.error().is(base::ErrNotFound) ? base::Status{} : base::fail(text.error().wrap("read release"));
  auto doc = json::parse(*text);
  if (!doc) return base::fail(doc.error().wrap("read release " + indexPath));
  std::map<std::string, std::string> files;
  if (const Json* f = json::getObject(*doc, "files")) {
    for (const auto& [path, sum] : f->items()) {
      std::string name = sum.is_string() ? sum.get<std::string>() : "";
      auto content = base::readFile(dir_ + "/" + name);
      if (!content || sha256Hex(*content) != name)
        return base::failf("read release {}: the file of {} is missing or damaged", indexPath, path);
      files[path] = std::move(*content);
    }
  }
  std::lock_guard l(mu_);
  manifest_ = json::stringOr(*doc, "manifest");
  signature_ = json::stringOr(*doc, "signature");
  files_ = std::move(files);
  published_ = true;
  return {};
}

void Releases::serve(const http::ServerRequest& req, http::ServerResponse& res) {
  std::lock_guard l(mu_);
  constexpr std::string_view prefix = "/download/";
  std::string rest = req.path.substr(prefix.size());
  if (published_ && rest == "latest/manifest.json") {
    res.json(200, manifest_);
  } else if (published_ && rest == "latest/manifest.json.sig") {
    res.text(200, signature_ + "\n");
  } else if (auto it = files_.find(rest); it != files_.end()) {
    res.status = 200;
    res.headers.set("Content-Type", "application/octet-stream");
    res.body = it->second;
  } else {
    res.text(404, "404 page not found\n");
  }
}

}  // namespace vintrel::devserver
