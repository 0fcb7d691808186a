// DNS messages (RFC 1035) as far as the resolver needs them: the header and
// first question of a query, whole-message decoding for the A records of a
// reply, the check that a reply answers a query, and replies with A records.
// Every length is checked against the message; compression pointers only
// point backwards, so a name can never loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "netip/netip.h"

namespace vintrel::dns {

inline constexpr size_t kHeaderLen = 12;
inline constexpr size_t kMaxNameWire = 255;  // a name on the wire, root included
inline constexpr size_t kMaxLabel = 63;
// Longest name in presentation form: every byte escaped as \DDD.
inline constexpr size_t kMaxNameText = kMaxNameWire * 4 + 1;
// A UDP reply for a client that didn't say it takes more (RFC 1035 4.2.1).
inline constexpr size_t kMinUDPPayload = 512;
inline constexpr size_t kMaxMessage = 65535;

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypePTR = 12;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint32_t kAnswerTTL = 60;

enum RCode : uint8_t { kNoError = 0, kFormErr = 1, kServFail = 2, kNXDomain = 3, kNotImp = 4, kRefused = 5 };

// Header flag bits (second 16-bit word).
inline constexpr uint16_t kFlagQR = 0x8000;
inline constexpr uint16_t kFlagAA = 0x0400;
inline constexpr uint16_t kFlagTC = 0x0200;
inline constexpr uint16_t kFlagRD = 0x0100;
inline constexpr uint16_t kFlagRA = 0x0080;

struct Header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;

  bool qr() const { return flags & kFlagQR; }
  bool tc() const { return flags & kFlagTC; }
  bool rd() const { return flags & kFlagRD; }
  uint8_t opcode() const { return (flags >> 11) & 0xf; }
  uint8_t rcode() const { return flags & 0xf; }
};

// The header and first question of a query. The name is not copied: nameEnd
// marks where its wire form ends (type and class follow).
struct Query {
  Header h;
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  size_t questionEnd = 0;  // offset after the first question's class
  // The largest UDP reply the client takes: 512, or its EDNS payload size
  // when its OPT record is found right after the question.
  size_t udpLimit = kMinUDPPayload;
};

Header readHeader(std::span<const uint8_t> msg);  // msg holds at least kHeaderLen bytes

// Decodes the header and first question. Fails on a short message, a query
// with no question, or a question name that does not decode.
base::Result<Query> parseQuery(std::span<const uint8_t> msg);

// Writes the name that starts at off in presentation form: labels joined by
// ".", with a trailing "." ("." alone for the root), letters lowered when
// lower is set, and "." "\" and bytes outside printable ASCII escaped as
// "\." "\\" "\DDD", so a label can never pose as two. Returns the length
// written into out (at least kMaxNameText bytes), or an error for a name
// that does not decode.
base::Result<size_t> nameText(std::span<const uint8_t> msg, size_t off, char* out, bool lower);

// The IPv4 addresses of every A record (class IN) in the answer section, in
// order, whatever their owner; empty when the message does not decode whole.
std::vector<netip::Addr> aRecords(std::span<const uint8_t> msg);

// A query for name (labels joined by ".", one trailing "." allowed) of the
// type, class IN, with RD set; an error for a name DNS can't carry.
base::Result<std::vector<uint8_t>> buildQuery(std::string_view name, uint16_t type, uint16_t id);

// Whether reply is a response to query: same ID, QR set, and the same first
// question (name compared without case, type and class).
bool answers(std::span<const uint8_t> query, std::span<const uint8_t> reply);

// What a reply carries besides the query's ID, RD bit and first question.
struct ReplySpec {
  uint16_t flags = 0;  // QR, AA, RA as wanted; RD and the RCODE are added
  RCode rcode = kNoError;
  std::span<const netip::Addr> addrs;  // IPv4; answered for type A or ANY only
  // A name for a reverse lookup (labels joined by ".", one trailing "."
  // allowed, no escapes); answered for type PTR or ANY only.
  std::string_view ptr;
  // Longest reply; answers that don't fit are left out and TC is set.
  size_t limit = kMaxMessage;
};

// Builds the reply into out (at least kMaxMessage bytes are never needed:
// the size is questionEnd + 16 per address, or 12 and the name for a PTR
// answer, capped by limit) and returns its length. Owner names of the answers point at the question's name.
size_t writeReply(std::span<const uint8_t> query, const Query& q, const ReplySpec& spec, std::span<uint8_t> out);
std::vector<uint8_t> buildReply(std::span<const uint8_t> query, const Query& q, const ReplySpec& spec);

}  // namespace vintrel::dns

namespace vintrel::dns {

// A reply cut down to fit limit for a UDP client: its header and first
// question with TC set and no records, so the client asks again over TCP.
// Replies that fit are returned as they are.
std::vector<uint8_t> fitUDP(std::vector<uint8_t> reply, size_t limit);

}  // namespace vintrel::dns
