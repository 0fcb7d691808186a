// Fuzzes the relay frame reader (as the client's stream reader drives it),
// the welcome parser and the side-path datagram parser.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "relay/frame.h"

namespace r = vintrel::relay;

namespace {

// A stream that hands out the fuzz input in small pieces.
class MemStream : public r::Stream {
 public:
  MemStream(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  vintrel::base::Result<size_t> read(std::span<uint8_t> buf, std::optional<vintrel::base::SteadyTime>) override {
    if (off_ >= n_) return vintrel::base::fail(r::ErrEOF);
    size_t k = std::min({buf.size(), n_ - off_, size_t(1 + (d_[off_] & 63))});
    std::memcpy(buf.data(), d_ + off_, k);
    off_ += k;
    return k;
  }
  vintrel::base::Status write(std::span<const uint8_t>, std::optional<vintrel::base::SteadyTime>) override { return {}; }
  void close() override {}
  vintrel::netip::AddrPort remote() const override { return {}; }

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
