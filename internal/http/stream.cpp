#include "http/stream.h"

namespace vintrel::http {

std::string Endpoint::str() const {
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
  return fmt::format("{}:{}", ip, port);
}

base::Status Stream::readFull(void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  size_t got = 0;
  while (got < n) {
    auto r = read(p + got, n - got);
    if (!r) {
      if (r.error().is(ErrEOF) && got > 0) return base::fail(ErrUnexpectedEOF);
      return base::fail(std::move(r).error());
    }
    got += *r;
  }
  return {};
}

}  // namespace vintrel::http
