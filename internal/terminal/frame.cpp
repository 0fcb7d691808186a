#include "base/bytes.h"
#include "terminal/frame.h"

#include "base/json.h"

namespace vintrel::terminal {

using base::be32;

namespace json = base::json;

namespace {

// A member that is there must have the type asked for: a start frame whose
// size is text is a different message, not a default size.
base::Result<int64_t> intMember(const json::Value& v, std::string_view key) {
  const json::Value* m = json::getMember(v, key);
  if (!m || m->is_null()) return int64_t{0};
  if (m->is_number_integer() && !(m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX)))
    return m->get<int64_t>();
  return base::failf("{}: want an integer", key);
}

base::Result<std::string> stringMember(const json::Value& v, std::string_view key) {
  const json::Value* m = json::getMember(v, key);
  if (!m || m->is_null()) return std::string();
  if (m->is_string()) return m->get<std::string>();
  return base::failf("{}: want a text", key);
}

base::Result<json::Value> object(std::span<const uint8_t> payload) {
  VASSIGN(json::Value v, json::parse(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size())));
  if (!v.is_object() && !v.is_null()) return base::failf("want a JSON object");
  return v;
}

}  // namespace

base::Status encodeFrame(std::vector<uint8_t>& out, uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) return base::fail(ErrFrameTooLarge);
  out.resize(kHeaderLen + payload.size());
  uint32_t n = uint32_t(payload.size());
  out[0] = type;
  out[1] = uint8_t(n >> 24);
  out[2] = uint8_t(n >> 16);
  out[3] = uint8_t(n >> 8);
  out[4] = uint8_t(n);
  if (!payload.empty()) std::copy(payload.begin(), payload.end(), out.begin() + kHeaderLen);
  return {};
}

base::Status WriteFrame(Writer& w, uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> buf;
  VTRY(encodeFrame(buf, type, payload));
  return w.write(buf.data(), buf.size());
}

base::Result<Frame> ReadFrame(Reader& r, std::vector<uint8_t>& buf) {
  uint8_t h[kHeaderLen];
  VTRY(r.readFull(h, sizeof h));
  uint32_t n = be32(h + 1);
  if (n > kMaxPayload) return base::fail(ErrFrameTooLarge);
  if (buf.capacity() < n) {
    std::vector<uint8_t> fresh;
    fresh.reserve(n);
    buf.swap(fresh);
  }
  buf.resize(n);
  if (n > 0) VTRY(r.readFull(buf.data(), n));
  return Frame{h[0], std::span<const uint8_t>(buf.data(), n)};
}

std::string Start::encode() const {
  json::Value v = json::Value::object();
  v["user"] = user;
  v["cols"] = cols;
  v["rows"] = rows;
  return json::compact(v);
}

base::Result<Start> Start::decode(std::span<const uint8_t> payload) {
  VASSIGN(json::Value v, object(payload));
  Start s;
  VASSIGN(s.user, stringMember(v, "user"));
  VASSIGN(s.cols, intMember(v, "cols"));
  VASSIGN(s.rows, intMember(v, "rows"));
  return s;
}

std::string Exit::encode() const {
  json::Value v = json::Value::object();
  v["code"] = code;
  if (!error.empty()) v["error"] = error;
  return json::compact(v);
}

base::Result<Exit> Exit::decode(std::span<const uint8_t> payload) {
  VASSIGN(json::Value v, object(payload));
  Exit e;
  VASSIGN(e.code, intMember(v, "code"));
  VASSIGN(e.error, stringMember(v, "error"));
  return e;
}

bool parseResize(std::span<const uint8_t> p, Size& out) {
  if (p.size() != 4) return false;
  out.cols = uint16_t(p[0] << 8 | p[1]);
  out.rows = uint16_t(p[2] << 8 | p[3]);
  return true;
}

std::array<uint8_t, 4> encodeResize(Size s) {
  return {uint8_t(s.cols >> 8), uint8_t(s.cols), uint8_t(s.rows >> 8), uint8_t(s.rows)};
}

}  // namespace vintrel::terminal
