#include "base/bytes.h"
#include "dns/message.h"

#include <algorithm>
#include <cstring>

namespace vintrel::dns {

using base::putBe16;

namespace {

uint16_t get16(std::span<const uint8_t> m, size_t off) { return static_cast<uint16_t>(m[off] << 8 | m[off + 1]); }

uint8_t lowerByte(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }

// Walks the name at off. For each label calls fn(label bytes); returns the
// offset just after the name where it started (after its first pointer, if
// any). Pointers must point before where the walk last jumped to (so a name
// never loops) and past the header; labels are at most 63 bytes and the
// whole name at most 255.
template <class Fn>
base::Result<size_t> walkName(std::span<const uint8_t> m, size_t off, Fn&& fn) {
  size_t end = 0;  // set at the first pointer
  size_t limit = off;
  size_t wire = 0;
  for (;;) {
    if (off >= m.size()) return base::failf("name runs past the message");
    uint8_t len = m[off];
    if ((len & 0xc0) == 0xc0) {
      if (off + 1 >= m.size()) return base::failf("name runs past the message");
      size_t target = static_cast<size_t>(len & 0x3f) << 8 | m[off + 1];
      if (target >= limit || target < kHeaderLen) return base::failf("bad compression pointer");
      if (!end) end = off + 2;
      limit = target;
      off = target;
      continue;
    }
    if (len & 0xc0) return base::failf("bad label type");
    wire += 1u + len;
    if (wire > kMaxNameWire) return base::failf("name too long");
    if (len == 0) return end ? end : off + 1;
    if (off + 1 + len > m.size()) return base::failf("name runs past the message");
    fn(m.subspan(off + 1, len));
    off += 1 + len;
  }
}

base::Result<size_t> skipName(std::span<const uint8_t> m, size_t off) {
  return walkName(m, off, [](std::span<const uint8_t>) {});
}

// The root-named OPT record right after the first question: its payload size.
size_t ednsLimit(std::span<const uint8_t> m, const Header& h, size_t off) {
  if (h.qdcount != 1 || h.ancount != 0 || h.nscount != 0 || h.arcount == 0) return kMinUDPPayload;
  if (off + 11 > m.size() || m[off] != 0 || get16(m, off + 1) != kTypeOPT) return kMinUDPPayload;
  return std::max<size_t>(kMinUDPPayload, get16(m, off + 3));
}

}  // namespace

Header readHeader(std::span<const uint8_t> m) {
  return Header{get16(m, 0), get16(m, 2), get16(m, 4), get16(m, 6), get16(m, 8), get16(m, 10)};
}

base::Result<Query> parseQuery(std::span<const uint8_t> msg) {
  if (msg.size() < kHeaderLen) return base::failf("message shorter than its header");
  Query q;
  q.h = readHeader(msg);
  if (q.h.qdcount == 0) return base::failf("no question");
  VASSIGN(size_t off, skipName(msg, kHeaderLen));
  if (off + 4 > msg.size()) return base::failf("question runs past the message");
  q.qtype = get16(msg, off);
  q.qclass = get16(msg, off + 2);
  q.questionEnd = off + 4;
  q.udpLimit = ednsLimit(msg, q.h, q.questionEnd);
  return q;
}

base::Result<size_t> nameText(std::span<const uint8_t> msg, size_t off, char* out, bool lower) {
  size_t n = 0;
  auto r = walkName(msg, off, [&](std::span<const uint8_t> label) {
    for (uint8_t c : label) {
      if (lower) c = lowerByte(c);
      if (c == '.' || c == '\\') {
        out[n++] = '\\';
        out[n++] = static_cast<char>(c);
      } else if (c > 0x20 && c < 0x7f) {
        out[n++] = static_cast<char>(c);
      } else {
        out[n++] = '\\';
        out[n++] = static_cast<char>('0' + c / 100);
        out[n++] = static_cast<char>('0' + c / 10 % 10);
        out[n++] = static_cast<char>('0' + c % 10);
      }
    }
    out[n++] = '.';
  });
  if (!r) return base::fail(r.error());
  if (n == 0) out[n++] = '.';
  return n;
}

std::vector<netip::Addr> aRecords(std::span<const uint8_t> msg) {
  std::vector<netip::Addr> out;
  if (msg.size() < kHeaderLen) return {};
  Header h = readHeader(msg);
  size_t off = kHeaderLen;
  for (int i = 0; i < h.qdcount; i++) {
    auto e = skipName(msg, off);
    if (!e || *e + 4 > msg.size()) return {};
    off = *e + 4;
  }
  int records = h.ancount + h.nscount + h.arcount;
  for (int i = 0; i < records; i++) {
    auto e = skipName(msg, off);
    if (!e || *e + 10 > msg.size()) return {};
    off = *e;
    uint16_t type = get16(msg, off), cls = get16(msg, off + 2), rdlen = get16(msg, off + 8);
    off += 10;
    if (off + rdlen > msg.size()) return {};
    if (i < h.ancount && type == kTypeA && cls == kClassIN && rdlen == 4) out.push_back(netip::Addr::from4(&msg[off]));
    off += rdlen;
  }
  return out;
}

base::Result<std::vector<uint8_t>> buildQuery(std::string_view name, uint16_t type, uint16_t id) {
  if (name.ends_with('.')) name.remove_suffix(1);
  const std::string_view full = name;
  std::vector<uint8_t> m(kHeaderLen);
  putBe16(m.data(), id);
  putBe16(m.data() + 2, kFlagRD);
  putBe16(m.data() + 4, 1);
  while (!name.empty()) {
    size_t dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return base::failf("{} is not a name DNS can carry", full);
    m.push_back(static_cast<uint8_t>(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  m.push_back(0);
  if (m.size() - kHeaderLen > kMaxNameWire) return base::failf("{} is too long for DNS", full);
  m.resize(m.size() + 4);
  putBe16(m.data() + m.size() - 4, type);
  putBe16(m.data() + m.size() - 2, kClassIN);
  return m;
}

bool answers(std::span<const uint8_t> query, std::span<const uint8_t> reply) {
  auto q = parseQuery(query);
  auto r = parseQuery(reply);
  if (!q || !r || q->h.id != r->h.id || !r->h.qr()) return false;
  if (q->qtype != r->qtype || q->qclass != r->qclass) return false;
  char a[kMaxNameText], b[kMaxNameText];
  auto la = nameText(query, kHeaderLen, a, true);
  auto lb = nameText(reply, kHeaderLen, b, true);
  return la && lb && std::string_view(a, *la) == std::string_view(b, *lb);
}

namespace {

bool wantsPTR(const Query& q, const ReplySpec& spec) {
  return !spec.ptr.empty() && (q.qtype == kTypePTR || q.qtype == kTypeANY);
}

// The wire form of a plain name; empty when it can't be one.
std::vector<uint8_t> wireName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::vector<uint8_t> out;
  while (!name.empty()) {
    size_t dot = name.find('.');
    auto label = name.substr(0, dot);
    if (label.empty() || label.size() > kMaxLabel) return {};
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  out.push_back(0);
  if (out.size() > kMaxNameWire) return {};
  return out;
}

}  // namespace

size_t writeReply(std::span<const uint8_t> query, const Query& q, const ReplySpec& spec, std::span<uint8_t> out) {
  size_t n = q.questionEnd;
  uint8_t* p = out.data();
  std::memcpy(p + kHeaderLen, query.data() + kHeaderLen, n - kHeaderLen);
  bool wantA = q.qtype == kTypeA || q.qtype == kTypeANY;
  size_t room = std::min(spec.limit, out.size());
  uint16_t answers = 0;
  bool truncated = false;
  if (wantA) {
    for (const auto& a : spec.addrs) {
      if (n + 16 > room) {
        truncated = true;
        break;
      }
      uint8_t* r = p + n;
      putBe16(r, 0xc000 | kHeaderLen);  // the question's name
      putBe16(r + 2, kTypeA);
      putBe16(r + 4, kClassIN);
      putBe16(r + 6, 0);
      putBe16(r + 8, kAnswerTTL);
      putBe16(r + 10, 4);
      auto b = a.as4();
      std::memcpy(r + 12, b.data(), 4);
      n += 16;
      answers++;
    }
  }
  if (wantsPTR(q, spec)) {
    std::vector<uint8_t> name = wireName(spec.ptr);
    if (name.empty()) {
      // Not a name DNS can carry: no answer rather than a broken one.
    } else if (n + 12 + name.size() > room) {
      truncated = true;
    } else {
      uint8_t* r = p + n;
      putBe16(r, 0xc000 | kHeaderLen);
      putBe16(r + 2, kTypePTR);
      putBe16(r + 4, kClassIN);
      putBe16(r + 6, 0);
      putBe16(r + 8, kAnswerTTL);
      putBe16(r + 10, static_cast<uint16_t>(name.size()));
      std::memcpy(r + 12, name.data(), name.size());
      n += 12 + name.size();
      answers++;
    }
  }
  uint16_t flags = static_cast<uint16_t>(spec.flags | (q.h.flags & kFlagRD) | spec.rcode);
  if (truncated) flags |= kFlagTC;
  putBe16(p, q.h.id);
  putBe16(p + 2, flags);
  putBe16(p + 4, 1);
  putBe16(p + 6, answers);
  putBe16(p + 8, 0);
  putBe16(p + 10, 0);
  return n;
}

std::vector<uint8_t> buildReply(std::span<const uint8_t> query, const Query& q, const ReplySpec& spec) {
  size_t cap = q.questionEnd + 16 * (q.qtype == kTypeA || q.qtype == kTypeANY ? spec.addrs.size() : 0);
  if (wantsPTR(q, spec)) cap += 12 + kMaxNameWire;
  std::vector<uint8_t> out(std::min(cap, std::max(spec.limit, q.questionEnd)));
  out.resize(writeReply(query, q, spec, out));
  return out;
}

}  // namespace vintrel::dns

namespace vintrel::dns {

std::vector<uint8_t> fitUDP(std::vector<uint8_t> reply, size_t limit) {
  if (reply.size() <= limit) return reply;
  auto q = parseQuery(reply);
  if (!q) return {};
  reply.resize(q->questionEnd);
  reply[2] |= kFlagTC >> 8;
  reply[4] = 0;
  reply[5] = 1;
  std::fill(reply.begin() + 6, reply.begin() + kHeaderLen, 0);
  return reply;
}

}  // namespace vintrel::dns
