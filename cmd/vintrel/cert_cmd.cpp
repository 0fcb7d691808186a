// "cert": this machine's HTTPS certificate, fetched in this process into
// the state folder (the installed service's when it runs) and copied where
// the user asks.
#include "base/files.h"
#include "client/certs.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"

namespace vintrel::cli {

namespace {

base::Status copyFile(const std::string& from, const std::string& to, mode_t mode) {
  VASSIGN(std::string data, base::readFile(from));
  // Written whole with its final mode: a key copy is never readable by
  // others, not even while it is being written.
  return base::writeFileAtomic(to, data, mode);
}

}  // namespace

base::Status certCmd(const Args& args) {
  base::FlagSet fs("cert");
  auto common = commonFlags(fs, configOnlyUse::none);
  std::string& certFile = fs.stringFlag("cert-file", "", "also copy the certificate (PEM chain) here");
  std::string& keyFile = fs.stringFlag("key-file", "", "also copy the private key (PEM) here");
  parseFlags(fs, args);
  std::string stateDir = common.stateDir;
  VASSIGN(bool viaService, useDaemon(fs, {"state-dir"}));
  if (viaService) {
    if (auto s = localClient().Status(); s && !s->stateDir.empty()) stateDir = s->stateDir;
  }
  auto [ctx, cancel] = base::withTimeout(interruptContext(), client::kCertRequestTimeout);
  base::ScopedCancel done(cancel);
  VASSIGN(client::CertFilePaths paths, client::RequestCert(ctx, stateDir, defaultLogger()));
  if (!certFile.empty()) VTRY(copyFile(paths.cert, certFile, 0644));
  if (!keyFile.empty()) VTRY(copyFile(paths.key, keyFile, 0600));
  outf("Certificate: {}\nKey:         {}\nIt renews automatically while {} runs. Certificates are public record "
       "(certificate transparency), so this machine's name is too.\n",
       paths.cert, paths.key, client::programName);
  return {};
}

}  // namespace vintrel::cli
