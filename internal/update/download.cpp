#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>

#include "base/codec.h"
#include "base/files.h"
#include "base/text.h"
#include "http/client.h"
#include "update/update.h"

namespace vintrel::update {

namespace {

// The body went past the limit: what came so far is kept, silently.
const base::Sentinel errCut{"cut"};

http::Client& client() {
  static http::Client* c = new http::Client(http::ClientOptions{.timeout = kExchangeTimeout});
  return *c;
}

std::string statusText(const http::Response& r) {
  return r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason);
}

bool plainName(std::string_view n) {
  return !n.empty() && n != "." && n != ".." && n.find_first_of("/\\") == std::string_view::npos;
}

std::shared_ptr<const int> owned(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

}  // namespace

base::Result<std::string> get(const base::Context& ctx, const std::string& url, size_t limit) {
  http::Request req;
  req.url = url;
  std::string body;
  req.onBody = [&](const http::Response& head, std::string_view piece) -> base::Status {
    if (head.status != 200) return {};
    size_t room = limit - body.size();
    body.append(piece.substr(0, room));
    if (piece.size() > room) return base::fail(errCut);
    return {};
  };
  auto r = client().request(ctx, req);
  if (!r && !r.error().is(errCut)) return base::fail(r.error());
  if (r && r->status != 200) return base::failf("{}: {}", url, statusText(*r));
  return body;
}

base::Result<Manifest> Fetch(const base::Context& ctx, const std::string& where) {
  auto key = releaseKey();
  if (!key) return base::failf("{}", kNoReleaseKeyText);
  // One byte past the limit tells a manifest that is too large from one
  // that only fits.
  VASSIGN(std::string manifest, get(ctx, where + "/latest/manifest.json", kManifestLimit + 1));
  if (manifest.size() > kManifestLimit)
    return base::failf("the release manifest is too large (over {} bytes): it can't be the release's", kManifestLimit);
  VASSIGN(std::string sig, get(ctx, where + "/latest/manifest.json.sig", kSignatureLimit));
  return Verify(manifest, sig, *key);
}

base::Result<Verified> Download(const base::Context& ctx, const std::string& where, const std::string& folder,
                                const Manifest& m) {
  auto it = m.files.find(kPlatform);
  if (it == m.files.end()) return base::failf("release {} has nothing for {}", m.version, kPlatform);
  const File& f = it->second;
  if (!plainName(f.name)) return base::failf("release file name {}", base::quote(f.name));
  VTRY(base::ensurePrivateDir(folder, 0700));

  // Written under a name of its own until it is whole and checked.
  uint8_t rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return base::failf("no random bytes for a file name");
  std::string path = folder + "/" + f.name;
  std::string tmp = folder + "/." + f.name + ".tmp-" + base::hexEncode(std::span<const uint8_t>(rnd, sizeof rnd));
  int wfd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (wfd < 0) return base::fail(base::sysError("open " + tmp, errno));
  auto written = owned(wfd);
  auto discard = [&](base::Error e) -> base::Result<Verified> {
    ::unlink(tmp.c_str());
    return base::fail(std::move(e));
  };

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return discard(base::Error("sha256: no digest"));
  uint64_t size = 0;
  http::Request req;
  req.url = where + "/" + m.version + "/" + f.name;
  req.onBody = [&](const http::Response& head, std::string_view piece) -> base::Status {
    if (head.status != 200) return {};
    if (size + piece.size() > kFileLimit) piece = piece.substr(0, kFileLimit - size);
    size += piece.size();
    EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
    while (!piece.empty()) {
      ssize_t n = ::write(wfd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::fail(base::sysError("write " + tmp, errno));
      piece.remove_prefix(size_t(n));
    }
    if (size >= kFileLimit) return base::fail(errCut);
    return {};
  };
  auto r = client().request(ctx, req);
  if (!r && !r.error().is(errCut)) return discard(r.error());
  if (r && r->status != 200) return discard(base::errorf("download {}: {}", f.name, statusText(*r)));
  if (::fsync(wfd) != 0) return discard(base::sysError("sync " + tmp, errno));

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &dlen);
  std::string got = base::hexEncode(std::span<const uint8_t>(digest, dlen));
  auto want = base::hexDecode(f.sha256);
  if (!want || base::hexEncode(*want) != got)
    return discard(base::errorf("{} doesn't match the release (checksum)", f.name));

  // The descriptor the installer starts from: the very file just checked,
  // opened for reading so that no writer is left when it runs.
  int rfd = ::open(("/proc/self/fd/" + std::to_string(wfd)).c_str(), O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return discard(base::sysError("reopen " + tmp, errno));
  auto readable = owned(rfd);
  written.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return discard(base::sysError("rename " + tmp, errno));
  return Verified{path, readable};
}

}  // namespace vintrel::update
