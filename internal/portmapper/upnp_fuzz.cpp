// Fuzzes the UPnP readers: SSDP answers, device descriptions and SOAP
// answers.
#include <cstdint>
#include <cstdlib>

#include "http/url.h"
#include "portmapper/lease.h"

namespace pm = vintrel::portmapper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto router = vintrel::netip::Addr::v4(192, 168, 1, 1);
  if (auto loc = pm::ssdpLocation(in, router)) {
    // A location taken is always plain http on the answering host.
    if (!pm::sameHost(*loc, router)) std::abort();
  }
  if (auto services = pm::parseDescription(in, "http://192.168.1.1:5000/rootDesc.xml")) {
    for (const auto& s : *services) {
      auto u = vintrel::http::parseURL(s.control);
      if (!pm::isMappingService(s.kind) || !u || u->scheme != "http" || !pm::sameHost(s.control, router)) std::abort();
    }
  }
  (void)pm::xmlValues(in);
  (void)pm::resolveReference("http://192.168.1.1:5000/a/b.xml", in);
  return 0;
}
