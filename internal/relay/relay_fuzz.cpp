// Fuzzes the relay frame reader (as the client's stream reader drives it),
// the welcome parser and the side-path datagram parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "relay/frame.h"

namespace r = vintrel::relay;

namespace {

// A stream that hands out the fuzz input in small pieces.
class MemStream : public vintrel::http::Stream {
 public:
  MemStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  vintrel::base::Result<size_t> read(void* buf, size_t len) override {
    if (off_ >= n_) return vintrel::base::fail(vintrel::http::ErrEOF);
    size_t k = std::min({len, n_ - off_, size_t(1 + (d_[off_] & 63))});
    std::memcpy(buf, d_ + off_, k);
    off_ += k;
    return k;
  }
  vintrel::base::Status write(const void*, size_t) override { return {}; }
  void close() override {}
  void setReadDeadline(std::optional<vintrel::base::SteadyTime>) override {}
  void setWriteDeadline(std::optional<vintrel::base::SteadyTime>) override {}
  vintrel::http::Endpoint remote() const override { return {}; }
  vintrel::http::Endpoint local() const override { return {}; }
  bool isTLS() const override { return false; }
  vintrel::base::CancelRegistration closeOnCancel(const vintrel::base::Context&) override { return {}; }

 private:
  const uint8_t* d_;
  size_t n_, off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemStream s(data, size);
  r::BufReader br(&s);
  std::vector<uint8_t> payload;
  for (int i = 0; i < 64; ++i) {
    auto t = r::readFrame(br, payload, std::nullopt);
    if (!t) break;
    if (payload.size() > r::kMaxPayload) std::abort();
    (void)r::parseWelcome(payload);
  }
  auto d = r::parseSideDatagram(std::span<const uint8_t>(data, size));
  if (d.kind == r::SideDatagram::Packet && d.packet.size() + 33 != size) std::abort();
  return 0;
}
