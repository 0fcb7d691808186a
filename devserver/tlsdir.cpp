#include "devserver/tlsdir.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/files.h"

namespace vintrel::devserver {

base::Result<http::CertKey> prepareCA(const std::string& dir) {
  VTRY_WRAP(base::makeDirs(dir, 0755), "tls folder " + dir);
  std::string caPath = dir + "/ca.pem", caKeyPath = dir + "/ca-key.pem";
  auto cert = base::readFile(caPath);
  auto key = base::readFile(caKeyPath);
  if (cert && key) return http::CertKey{*cert, *key};
  VASSIGN_WRAP(http::CertKey ca, http::makeTestCA("vintrel development CA"), "make the test CA");
  VTRY_WRAP(base::writeFileAtomic(caKeyPath, ca.keyPEM, 0600), "write " + caKeyPath);
  VTRY_WRAP(base::writeFileAtomic(caPath, ca.certPEM, 0644), "write " + caPath);
  return ca;
}

base::Result<TLSFiles> prepareTLS(const std::string& dir, const std::vector<std::string>& names) {
  VASSIGN(http::CertKey ca, prepareCA(dir));
  std::string caPath = dir + "/ca.pem";
  auto leaf = http::issueServerCert(ca, names);
  if (!leaf) {
    return base::fail(leaf.error().wrap(
        fmt::format("issue the server certificate with the CA in {} (remove ca.pem and ca-key.pem there to make a new CA)",
                    dir)));
  }
  // The chain: the server certificate, then the CA's.
  std::string chain = leaf->certPEM + ca.certPEM;
  VTRY_WRAP(base::writeFileAtomic(dir + "/server-key.pem", leaf->keyPEM, 0600), "write server key");
  VTRY_WRAP(base::writeFileAtomic(dir + "/server.pem", chain, 0644), "write server certificate");
  return TLSFiles{caPath, http::ServerTLS{chain, leaf->keyPEM}, ca};
}

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a6->sin6_addr)) continue;
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.push_back(buf);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vintrel::devserver
