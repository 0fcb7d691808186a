#include "setup/payload.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"

namespace vintrel::setup {

namespace {

constexpr size_t kChunk = 1 << 20;

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

using digest = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

digest newDigest() {
  digest d(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (d) EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
  return d;
}

std::string hexOf(digest& d) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(d.get(), sum, &len);
  return base::hexEncode(std::span<const uint8_t>(sum, len));
}

base::Status writeAll(int fd, const char* p, size_t n, const std::string& what) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::fail(base::sysError("write " + what, errno));
    p += w;
    n -= size_t(w);
  }
  return {};
}

// Appends the file at path to out; its size and digest.
base::Result<std::pair<uint64_t, std::string>> append(int out, const std::string& path, const std::string& outName) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fail(base::sysError("open " + path, errno));
  fdCloser c{in};
  auto d = newDigest();
  std::vector<char> buf(kChunk);
  uint64_t size = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::sysError("read " + path, errno));
    if (n == 0) break;
    EVP_DigestUpdate(d.get(), buf.data(), size_t(n));
    VTRY(writeAll(out, buf.data(), size_t(n), outName));
    size += uint64_t(n);
  }
  return std::pair{size, hexOf(d)};
}

void putU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; i++) s.push_back(char((v >> (8 * i)) & 0xff));
}

uint64_t getU64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | uint8_t(p[i]);
  return v;
}

base::Status preadAll(int fd, char* p, size_t n, uint64_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off_t(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::fail(base::sysError("read the installer", errno));
    if (r == 0) return base::failf("read the installer: it ends early");
    p += r;
    n -= size_t(r);
    off += uint64_t(r);
  }
  return {};
}

base::Result<std::string> digestOf(int fd, uint64_t off, uint64_t size) {
  auto d = newDigest();
  std::vector<char> buf(kChunk);
  while (size > 0) {
    size_t n = size_t(std::min<uint64_t>(size, buf.size()));
    VTRY(preadAll(fd, buf.data(), n, off));
    EVP_DigestUpdate(d.get(), buf.data(), n);
    off += n;
    size -= n;
  }
  return hexOf(d);
}

}  // namespace

base::Status packPayload(const std::string& out, const std::string& stub,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  std::string temp = out + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) return base::fail(base::sysError("create " + temp, errno));
  fdCloser c{fd};
  VASSIGN(auto head, append(fd, stub, temp));
  uint64_t offset = head.first;
  base::json::Value list = base::json::Value::array();
  for (const auto& [name, path] : files) {
    VASSIGN(auto f, append(fd, path, temp));
    list.push_back(base::json::Value{{"name", name}, {"offset", offset}, {"size", f.first}, {"sha256", f.second}});
    offset += f.first;
  }
  std::string index = base::json::compact(base::json::Value{{"files", list}});
  std::string tail = index;
  putU64(tail, offset);
  putU64(tail, index.size());
  tail += kPayloadMagic;
  VTRY(writeAll(fd, tail.data(), tail.size(), temp));
  if (::fchmod(fd, 0755) != 0) return base::fail(base::sysError("chmod " + temp, errno));
  if (::rename(temp.c_str(), out.c_str()) != 0) return base::fail(base::sysError("rename " + temp, errno));
  return {};
}

base::Result<Files> readPayload(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return base::fail(base::sysError("stat the installer", errno));
  uint64_t size = uint64_t(st.st_size);
  if (size < kTrailerSize) return base::fail(ErrNoPayload);
  char trailer[kTrailerSize];
  VTRY(preadAll(fd, trailer, kTrailerSize, size - kTrailerSize));
  if (std::memcmp(trailer + 16, kPayloadMagic, 8) != 0) return base::fail(ErrNoPayload);
  uint64_t indexAt = getU64(trailer), indexSize = getU64(trailer + 8);
  auto damaged = [](std::string_view why) {
    return base::failf("the installer is damaged ({}): download it again", why);
  };
  if (indexSize > kIndexLimit || indexAt > size - kTrailerSize || indexSize != size - kTrailerSize - indexAt)
    return damaged("its index is out of place");
  std::string index(indexSize, '\0');
  VTRY(preadAll(fd, index.data(), indexSize, indexAt));
  auto doc = base::json::parse(index);
  const base::json::Value* list = doc ? base::json::getArray(*doc, "files") : nullptr;
  if (!list) return damaged("its index can't be read");
  Files out;
  for (const auto& f : *list) {
    std::string name = base::json::stringOr(f, "name");
    auto off = base::json::getUint(f, "offset");
    auto len = base::json::getUint(f, "size");
    std::string sum = base::json::stringOr(f, "sha256");
    if (name.empty() || !off || !len || *off > indexAt || *len > indexAt - *off) return damaged("a file is out of place");
    VASSIGN(std::string have, digestOf(fd, *off, *len));
    if (have != sum) return damaged(fmt::format("{} doesn't match its checksum", name));
    out[name] = FileRange{.fd = fd, .offset = *off, .size = *len};
  }
  return out;
}

}  // namespace vintrel::setup
