// Fuzzes the frame reader as the relay loop drives it, and the decoders of
// the start and exit payloads.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "terminal/frame.h"

namespace t = vintrel::terminal;

namespace {

class MemReader : public t::Reader {
 public:
  MemReader(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  vintrel::base::Status readFull(void* buf, size_t len) override {
    if (len > n_ - off_) return vintrel::base::failf("unexpected EOF");
    std::memcpy(buf, d_ + off_, len);
    off_ += len;
    return {};
  }

 private:
  const uint8_t* d_;
  size_t n_, off_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemReader r(data, size);
  std::vector<uint8_t> buf;
  for (int i = 0; i < 64; ++i) {
    auto f = t::ReadFrame(r, buf);
    if (!f) break;
    if (f->payload.size() > t::kMaxPayload) std::abort();
    if (auto s = t::Start::decode(f->payload)) (void)s->encode();
    if (auto e = t::Exit::decode(f->payload)) (void)e->encode();
    t::Size sz;
    if (t::parseResize(f->payload, sz) != (f->payload.size() == 4)) std::abort();
  }
  return 0;
}
