#include "daemon/clip_msg.h"

#include <array>
#include <charconv>
#include <optional>

#include "base/text.h"

namespace vintrel::daemon {

namespace {

constexpr size_t kReadChunk = 64 << 10;
// Keys and numbers are short; nesting of values nobody reads is bounded.
constexpr size_t kKeyMost = 256;
constexpr size_t kNumberMost = 64;
constexpr int kDepthMost = 64;

// The body a byte at a time, read in chunks; -1 at its end or on failure.
class byteIn {
 public:
  byteIn(const bodyRead& read, size_t limit) : read_(read), limit_(limit), buf_(kReadChunk, '\0') {}

  int peek() {
    if (pos_ == len_ && !fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  int get() {
    int c = peek();
    if (c >= 0) pos_++;
    return c;
  }
  void skipSpace() {
    for (int c; (c = peek()) == ' ' || c == '\t' || c == '\n' || c == '\r';) pos_++;
  }
  bool failed() const { return failed_; }

 private:
  bool fill() {
    if (done_ || failed_) return false;
    auto n = read_(buf_.data(), buf_.size());
    if (!n) {
      failed_ = true;
      return false;
    }
    if (*n == 0) {
      done_ = true;
      return false;
    }
    total_ += *n;
    if (total_ > limit_) {
      failed_ = true;
      return false;
    }
    pos_ = 0;
    len_ = *n;
    return true;
  }

  const bodyRead& read_;
  size_t limit_;
  std::string buf_;
  size_t pos_ = 0, len_ = 0, total_ = 0;
  bool done_ = false, failed_ = false;
};

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Standard base64 with padding, a character at a time.
class base64Out {
 public:
  explicit base64Out(std::string& out) : out_(out) {}
  bool put(char ch) {
    int v = value(ch);
    if (ch == '=') {
      // Padding only ends a quantum of two or three characters.
      if (n_ < 2 && pad_ == 0) return false;
      pad_++;
      return n_ + pad_ <= 4;
    }
    if (v < 0 || pad_ > 0) return false;
    quad_[n_++] = uint8_t(v);
    if (n_ == 4) {
      out_ += char(quad_[0] << 2 | quad_[1] >> 4);
      out_ += char(quad_[1] << 4 | quad_[2] >> 2);
      out_ += char(quad_[2] << 6 | quad_[3]);
      n_ = 0;
    }
    return true;
  }
  bool finish() {
    if (n_ + pad_ != 4 && !(n_ == 0 && pad_ == 0)) return false;
    if (n_ >= 2) out_ += char(quad_[0] << 2 | quad_[1] >> 4);
    if (n_ == 3) out_ += char(quad_[1] << 4 | quad_[2] >> 2);
    return true;
  }

 private:
  static int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  }
  std::string& out_;
  std::array<uint8_t, 4> quad_{};
  int n_ = 0, pad_ = 0;
};

// One JSON string after its opening quote, each character (UTF-8 bytes)
// handed to put; false when it isn't a string or put refused.
template <class Put>
bool readString(byteIn& in, Put put) {
  std::string one;
  for (;;) {
    int c = in.get();
    if (c < 0 || c < 0x20) return false;
    if (c == '"') return true;
    if (c != '\\') {
      if (!put(char(c))) return false;
      continue;
    }
    int e = in.get();
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (simple) {
      if (!put(simple)) return false;
      continue;
    }
    auto hex4 = [&in]() -> int {
      int v = 0;
      for (int i = 0; i < 4; i++) {
        int h = hexValue(in.get());
        if (h < 0) return -1;
        v = v << 4 | h;
      }
      return v;
    };
    int u = hex4();
    if (u < 0) return false;
    char32_t r = char32_t(u);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs its low one.
      if (in.get() != '\\' || in.get() != 'u') return false;
      int lo = hex4();
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      r = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(lo) - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    one.clear();
    base::detail::appendUtf8(one, r);
    for (char ch : one)
      if (!put(ch)) return false;
  }
}

// A number's characters, as they stand.
std::optional<std::string> readNumber(byteIn& in) {
  std::string s;
  for (int c; (c = in.peek()) >= 0 && (c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' ||
                                      (c >= '0' && c <= '9'));) {
    if (s.size() >= kNumberMost) return std::nullopt;
    s += char(in.get());
  }
  if (s.empty()) return std::nullopt;
  return s;
}

bool readLiteral(byteIn& in, std::string_view word) {
  for (char w : word)
    if (in.get() != w) return false;
  return true;
}

// Any value, read and dropped.
bool skipValue(byteIn& in, int depth = 0) {
  if (depth > kDepthMost) return false;
  in.skipSpace();
  int c = in.peek();
  if (c == '"') {
    in.get();
    return readString(in, [](char) { return true; });
  }
  if (c == 't') return readLiteral(in, "true");
  if (c == 'f') return readLiteral(in, "false");
  if (c == 'n') return readLiteral(in, "null");
  if (c == '{' || c == '[') {
    bool object = c == '{';
    in.get();
    in.skipSpace();
    if (in.peek() == (object ? '}' : ']')) {
      in.get();
      return true;
    }
    for (;;) {
      if (object) {
        in.skipSpace();
        if (in.get() != '"' || !readString(in, [](char) { return true; })) return false;
        in.skipSpace();
        if (in.get() != ':') return false;
      }
      if (!skipValue(in, depth + 1)) return false;
      in.skipSpace();
      int next = in.get();
      if (next == (object ? '}' : ']')) return true;
      if (next != ',') return false;
    }
  }
  return readNumber(in).has_value();
}

// A whole number as the decoder of the other routes reads one: 0 for a
// value that isn't an integer.
bool readInt(byteIn& in, int64_t& out) {
  in.skipSpace();
  int c = in.peek();
  if (c != '-' && (c < '0' || c > '9')) {
    out = 0;
    return skipValue(in);
  }
  auto s = readNumber(in);
  if (!s) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  out = ec == std::errc() && end == s->data() + s->size() ? v : 0;
  return true;
}

}  // namespace

base::Result<clipMsg> readClipMsg(const bodyRead& read, size_t limit, size_t textMost, uint64_t sizeHint) {
  byteIn in(read, limit);
  clipMsg m;
  bool textCut = false;
  auto bad = [&in]() { return base::fail(ErrNotAClipMsg); };
  in.skipSpace();
  if (in.get() != '{') return bad();
  in.skipSpace();
  if (in.peek() == '}') {
    in.get();
  } else {
    for (;;) {
      in.skipSpace();
      std::string key;
      if (in.get() != '"' || !readString(in, [&key](char ch) {
            key += ch;
            return key.size() <= kKeyMost;
          }))
        return bad();
      in.skipSpace();
      if (in.get() != ':') return bad();
      in.skipSpace();
      bool isString = in.peek() == '"';
      if (key == "text" && isString) {
        in.get();
        m.text.clear();
        textCut = false;
        if (!readString(in, [&](char ch) {
              if (m.text.size() <= textMost) {
                m.text += ch;
              } else {
                textCut = true;
              }
              return true;
            }))
          return bad();
      } else if (key == "image" && isString) {
        in.get();
        m.image.clear();
        m.image.reserve(size_t(std::min<uint64_t>(sizeHint, limit)) / 4 * 3 + 3);
        base64Out dec(m.image);
        bool notBase64 = false;
        if (!readString(in, [&](char ch) {
              if (!notBase64 && !dec.put(ch)) notBase64 = true;
              return true;
            }))
          return bad();
        if (notBase64 || !dec.finish()) return base::fail(ErrClipImageNotBase64);
      } else if (key == "at" || key == "sent") {
        if (!readInt(in, key == "at" ? m.at : m.sent)) return bad();
      } else if (!skipValue(in)) {
        return bad();
      }
      in.skipSpace();
      int next = in.get();
      if (next == '}') break;
      if (next != ',') return bad();
    }
  }
  // Only white space may follow.
  in.skipSpace();
  if (in.peek() >= 0 || in.failed()) return bad();
  if (!textCut && base::toValidUTF8(m.text) != m.text) return bad();
  if (textCut) m.text.resize(textMost + 1);
  return m;
}

}  // namespace vintrel::daemon
