// Fuzzes the parsing of received datagrams: the type and size checks, the
// message records, and the responder's first steps on an initiation and the
// initiator's on a response.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wireguard/noise/handshake.h"
#include "wireguard/noise/messages.h"

namespace vintrel::wireguard::noise {

int fuzzMessages(const uint8_t* data, size_t size) {
  static const Identity me = [] {
    Identity id;
    id.priv = newPrivateKey();
    id.pub = publicKey(id.priv);
    return id;
  }();
  std::span<const uint8_t> d(data, size);
  auto t = messageType(d);
  if (!t) return 0;
  switch (*t) {
    case kInitiation:
      if (auto m = parseMessage<Initiation>(d, kInitiation)) (void)openInitiationStatic(me, *m);
      break;
    case kResponse:
      if (auto m = parseMessage<Response>(d, kResponse)) {
        Handshake hs;
        hs.state = HandshakeState::kInitiationCreated;
        hs.localEphemeral = me.priv;
        (void)consumeResponse(me, hs, *m);
      }
      break;
    case kCookieReply:
      (void)parseMessage<CookieReply>(d, kCookieReply);
      break;
    case kTransport: {
      TransportHeader h;
      std::memcpy(&h, data, sizeof h);
      uint8_t out[2048];
      Key k{};
      if (size - sizeof h <= sizeof out) (void)open(k, h.counter, data + sizeof h, size - sizeof h, {}, out);
      break;
    }
  }
  return 0;
}

}  // namespace vintrel::wireguard::noise

#ifdef VINTREL_FUZZ_MAIN
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vintrel::wireguard::noise::fuzzMessages(data, size);
}
#endif
