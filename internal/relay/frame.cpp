#include "relay/frame.h"

#include <cstring>

namespace vintrel::relay {

base::Status BufReader::fill(std::optional<base::SteadyTime> deadline) {
  if (r_ == w_) r_ = w_ = 0;
  if (w_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  s_->setReadDeadline(deadline);
  VASSIGN(size_t n, s_->read(buf_.data() + w_, buf_.size() - w_));
  w_ += n;
  return {};
}

base::Status BufReader::readFull(std::span<uint8_t> out, std::optional<base::SteadyTime> deadline) {
  size_t got = 0;
  while (got < out.size()) {
    if (r_ < w_) {
      size_t n = std::min(out.size() - got, w_ - r_);
      std::memcpy(out.data() + got, buf_.data() + r_, n);
      r_ += n;
      got += n;
      continue;
    }
    // Large reads bypass the buffer.
    if (out.size() - got >= buf_.size()) {
      s_->setReadDeadline(deadline);
      auto n = s_->read(out.data() + got, out.size() - got);
      if (!n) {
        if (n.error().is(http::ErrEOF) && got > 0) return base::fail(http::ErrUnexpectedEOF);
        return base::fail(n.error());
      }
      got += *n;
      continue;
    }
    if (auto f = fill(deadline); !f) {
      if (f.error().is(http::ErrEOF) && got > 0) return base::fail(http::ErrUnexpectedEOF);
      return f;
    }
  }
  return {};
}

base::Result<std::string> BufReader::readLine(std::optional<base::SteadyTime> deadline) {
  std::string line;
  for (;;) {
    if (r_ < w_) {
      auto* start = buf_.data() + r_;
      auto* nl = static_cast<uint8_t*>(std::memchr(start, '\n', w_ - r_));
      size_t n = nl ? size_t(nl - start) + 1 : w_ - r_;
      line.append(reinterpret_cast<char*>(start), n);
      r_ += n;
      if (nl) {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (line.size() > buf_.size()) return base::failf("line too long");
      continue;
    }
    if (auto f = fill(deadline); !f) {
      if (f.error().is(http::ErrEOF)) return base::fail(http::ErrUnexpectedEOF);
      return base::fail(f.error());
    }
  }
}

base::Result<uint8_t> readFrame(BufReader& br, std::vector<uint8_t>& payload,
                                std::optional<base::SteadyTime> deadline) {
  uint8_t h[kFrameHeaderLen];
  VTRY(br.readFull(h, deadline));
  uint32_t len = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  if (len > kMaxPayload) return base::fail(ErrFrameTooLarge);
  payload.resize(len);
  if (auto r = br.readFull(payload, deadline); !r) {
    if (r.error().is(http::ErrEOF)) return base::fail(http::ErrUnexpectedEOF);
    return base::fail(r.error());
  }
  return h[0];
}

base::Status appendFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> a,
                         std::span<const uint8_t> b) {
  size_t len = a.size() + b.size();
  if (len > kMaxPayload) return base::fail(ErrFrameTooLarge);
  out.insert(out.end(), {type, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len)});
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return {};
}

std::optional<UDPOffer> parseWelcome(std::span<const uint8_t> p) {
  if (p.size() != 19 || p[0] != 1) return std::nullopt;
  UDPOffer o;
  o.port = uint16_t(p[1] << 8 | p[2]);
  std::memcpy(o.sid.data(), p.data() + 3, 16);
  return o;
}

std::array<uint8_t, 19> makeWelcome(const UDPOffer& o) {
  std::array<uint8_t, 19> w{};
  w[0] = 1;
  w[1] = uint8_t(o.port >> 8);
  w[2] = uint8_t(o.port);
  std::memcpy(w.data() + 3, o.sid.data(), 16);
  return w;
}

SideDatagram parseSideDatagram(std::span<const uint8_t> d) {
  SideDatagram s;
  if (d.empty()) return s;
  switch (d[0]) {
    case kUDPBindAck:
      if (d.size() == 9) {
        s.kind = SideDatagram::BindAck;
        s.nonce = be64(d.data() + 1);
      }
      break;
    case kUDPRecv:
      if (d.size() >= 33) {
        s.kind = SideDatagram::Packet;
        std::memcpy(s.key.data(), d.data() + 1, 32);
        s.packet = d.subspan(33);
      }
      break;
    case kUDPPeerGone:
      if (d.size() == 33) {
        s.kind = SideDatagram::PeerGone;
        std::memcpy(s.key.data(), d.data() + 1, 32);
      }
      break;
    default:
      break;
  }
  return s;
}

}  // namespace vintrel::relay
