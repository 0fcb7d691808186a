#include "desktop/store.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/files.h"

#ifndef VINTREL_INSTALL_DIR
#define VINTREL_INSTALL_DIR "/opt/Vintrel"
#endif

namespace vintrel::desktop {

namespace {

constexpr const char* kServiceUnits[] = {"/etc/systemd/system/vintrel.service", "/lib/systemd/system/vintrel.service",
                                         "/usr/lib/systemd/system/vintrel.service"};

}  // namespace

std::string StoreEdition::setupNeeded() const {
  if (packageFamily().empty()) return "";
  if (!serviceInstalled()) return "install";
  auto installed = fileHash(installedProgram());
  if (!installed) return "install";
  auto packaged = fileHash(packagedProgram());
  if (!packaged) return "";
  return *installed == *packaged ? "" : "update";
}

base::Status StoreEdition::runSetup() const {
  if (packageFamily().empty()) return base::fail(base::Error("not the Microsoft Store app"));
  // Only a store package carries a setup step, and this system has none.
  return base::fail(base::Error("setup didn't start: this system has no store package"));
}

StoreEdition linuxStore() {
  StoreEdition s;
  s.packageFamily = [] { return std::string(); };
  s.serviceInstalled = [] {
    for (const char* u : kServiceUnits)
      if (base::fileExists(u)) return true;
    return false;
  };
  s.installedProgram = [] { return installDir() + "/vintrel"; };
  s.packagedProgram = [] { return packagedClient(); };
  return s;
}

base::Result<std::string> fileHash(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return base::fail(base::sysError("open " + path, errno));
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return base::failf("sha256: init");
  char buf[1 << 16];
  while (size_t n = std::fread(buf, 1, sizeof buf, f.get()))
    if (EVP_DigestUpdate(md.get(), buf, n) != 1) return base::failf("sha256: update");
  if (std::ferror(f.get())) return base::fail(base::sysError("read " + path, EIO));
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_DigestFinal_ex(md.get(), sum, &len) != 1) return base::failf("sha256: final");
  std::string hex;
  for (unsigned i = 0; i < len; i++) hex += fmt::format("{:02x}", sum[i]);
  return hex;
}

std::string installDir() { return VINTREL_INSTALL_DIR; }

std::string packagedClient() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return (self.parent_path() / "vintrel").string();
}

}  // namespace vintrel::desktop
