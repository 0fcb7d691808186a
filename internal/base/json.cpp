#include "base/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/codec.h"
#include "base/text.h"

namespace vintrel::base::json {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// ---- encoder ----

void encodeString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;  // beginning of the run of bytes copied unchanged
  size_t i = 0;
  auto flush = [&] { out.append(s.substr(start, i - start)); };
  while (i < s.size()) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      flush();
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          // Other control characters, and <, > and & so that the text can
          // sit inside HTML.
          out += "\\u00";
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 15];
      }
      start = ++i;
      continue;
    }
    auto r = detail::decodeUtf8(s.substr(i));
    if (!r.valid) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      // Line terminators for JavaScript.
      flush();
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += static_cast<size_t>(r.size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(r.size);
  }
  flush();
  out += '"';
}

// The shortest text that reads back as the same double; exponent form only
// for very small or very large magnitudes.
void encodeFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // Shortest digits first ("-1.2345e+22"), laid out after.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  size_t e = t.find('e');
  std::string_view mant = t.substr(0, e);
  int exp = 0;
  std::string_view et = t.substr(e + 1);
  if (et[0] == '+') et.remove_prefix(1);
  std::from_chars(et.data(), et.data() + et.size(), exp);

  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out.append(mant);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  if (mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
}

void newline(std::string& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

// Writes a scalar or an empty container whole; for any other container
// writes its opening bracket and returns true.
bool openValue(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; return false;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return false;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return false;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return false;
    case Value::value_t::number_float: encodeFloat(out, v.get<double>()); return false;
    case Value::value_t::string: encodeString(out, v.get_ref<const std::string&>()); return false;
    case Value::value_t::binary: {
      const auto& b = v.get_binary();
      encodeString(out, base64Encode(std::span<const uint8_t>(b.data(), b.size())));
      return false;
    }
    case Value::value_t::array:
      out += v.empty() ? "[]" : "[";
      return !v.empty();
    case Value::value_t::object:
      out += v.empty() ? "{}" : "{";
      return !v.empty();
  }
  return false;
}

// Iterative, so that deeply nested values cannot exhaust the stack.
void encodeValue(std::string& out, const Value& root, int indent) {
  struct Level {
    const Value* v;
    size_t next;
  };
  std::vector<Level> stack;
  if (openValue(out, root)) stack.push_back({&root, 0});
  while (!stack.empty()) {
    Level& top = stack.back();
    const Value& v = *top.v;
    size_t depth = stack.size();
    if (top.next == v.size()) {
      if (indent > 0) newline(out, indent, static_cast<int>(depth) - 1);
      out += v.is_object() ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out += ',';
    if (indent > 0) newline(out, indent, static_cast<int>(depth));
    const Value* e;
    if (v.is_object()) {
      const auto& m = static_cast<const Value::object_t::Container&>(v.get_ref<const Value::object_t&>())[top.next];
      encodeString(out, m.first);
      out += indent > 0 ? ": " : ":";
      e = &m.second;
    } else {
      e = &v.get_ref<const Value::array_t&>()[top.next];
    }
    top.next++;
    if (openValue(out, *e)) stack.push_back({e, 0});
  }
}

// ---- parser ----

constexpr size_t kMaxDepth = 10000;
// Objects with more members than this get a hash index for repeated keys,
// so that a huge object costs linear time, not quadratic.
constexpr size_t kIndexFrom = 16;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A byte as the error texts show it: 'x', '\n', '"', '\''.
std::string quoteChar(char ch) {
  if (ch == '\'') return "'\\''";
  if (ch == '"') return "'\"'";
  auto c = static_cast<uint8_t>(ch);
  std::string s;
  if (c < 0x80) {
    s = quote(std::string_view(&ch, 1));
  } else {
    // Shown as the code point of the same number, like Latin-1.
    char u[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    s = quote(std::string_view(u, 2));
  }
  return "'" + s.substr(1, s.size() - 2) + "'";
}

struct Frame {
  Value value;
  bool isObject;
  std::string key;  // of the member being read
  std::unique_ptr<std::unordered_map<std::string, size_t>> index;

  void add(Value v) {
    if (!isObject) {
      value.get_ref<Value::array_t&>().push_back(std::move(v));
      return;
    }
    // The member list as a plain vector: ordered_map's own lookups are linear.
    auto& members = static_cast<Value::object_t::Container&>(value.get_ref<Value::object_t&>());
    // A repeated key keeps its first place and takes the last value.
    if (index) {
      if (auto it = index->find(key); it != index->end()) {
        members[it->second].second = std::move(v);
        return;
      }
    } else {
      for (auto& m : members)
        if (m.first == key) {
          m.second = std::move(v);
          return;
        }
    }
    if (index) index->emplace(key, members.size());
    members.emplace_back(std::move(key), std::move(v));
    if (!index && members.size() >= kIndexFrom) {
      index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < members.size(); i++) index->emplace(members[i].first, i);
    }
  }
};

class Parser {
 public:
  explicit Parser(std::string_view s, const ArrayStream* stream = nullptr) : s_(s), stream_(stream) {}

  Result<Value> run() {
    std::vector<Frame> stack;
    for (;;) {
      // A value starts here.
      skipSpace();
      if (end()) return eof();
      char c = s_[i_];
      Value v;
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return fail(Error("exceeded max depth"));
        bool obj = c == '{';
        if (!obj && streamedAt(stack, 1)) stream_->begin();
        i_++;
        skipSpace();
        if (end()) return eof();
        if (s_[i_] == (obj ? '}' : ']')) {
          i_++;
          v = obj ? Value::object() : Value::array();
        } else {
          stack.push_back(Frame{obj ? Value::object() : Value::array(), obj, {}, nullptr});
          if (obj) VTRY(readKey(stack.back().key));
          continue;
        }
      } else if (c == '"') {
        std::string str;
        VTRY(readString(str));
        v = std::move(str);
      } else if (c == '-' || isDigit(c)) {
        VASSIGN(v, readNumber());
      } else if (c == 't') {
        VTRY(readLiteral("true"));
        v = true;
      } else if (c == 'f') {
        VTRY(readLiteral("false"));
        v = false;
      } else if (c == 'n') {
        VTRY(readLiteral("null"));
        v = nullptr;
      } else {
        return bad(c, "looking for beginning of value");
      }

      // The value is complete: put it into its container and close every
      // container that ends right after it.
      for (;;) {
        if (stack.empty()) {
          skipSpace();
          if (!end()) return bad(s_[i_], "after top-level value");
          return v;
        }
        Frame& top = stack.back();
        if (streamedAt(stack, 2))
          stream_->element(std::move(v));
        else
          top.add(std::move(v));
        skipSpace();
        if (end()) return eof();
        char n = s_[i_++];
        if (n == ',') {
          if (top.isObject) VTRY(readKey(top.key));
          break;
        }
        if (n != (top.isObject ? '}' : ']'))
          return bad(n, top.isObject ? "after object key:value pair" : "after array element");
        v = std::move(top.value);
        stack.pop_back();
      }
    }
  }

 private:
  // At `depth` open containers, inside (or starting) the streamed array.
  bool streamedAt(const std::vector<Frame>& stack, size_t depth) const {
    if (!stream_ || stack.size() != depth || !stack[0].isObject || stack[0].key != stream_->key) return false;
    return depth == 1 || !stack[1].isObject;
  }

  bool end() const { return i_ >= s_.size(); }
  void skipSpace() {
    while (!end() && isSpace(s_[i_])) i_++;
  }
  static std::unexpected<Error> eof() { return fail(Error("unexpected end of JSON input")); }
  static std::unexpected<Error> bad(char c, std::string_view context) {
    return failf("invalid character {} {}", quoteChar(c), context);
  }

  // A member's key and the colon after it.
  Status readKey(std::string& key) {
    skipSpace();
    if (end()) return eof();
    if (s_[i_] != '"') return bad(s_[i_], "looking for beginning of object key string");
    key.clear();
    VTRY(readString(key));
    skipSpace();
    if (end()) return eof();
    if (s_[i_] != ':') return bad(s_[i_], "after object key");
    i_++;
    return {};
  }

  Status readLiteral(std::string_view word) {
    for (size_t k = 0; k < word.size(); k++, i_++) {
      if (end()) return eof();
      if (s_[i_] != word[k])
        return bad(s_[i_], fmt::format("in literal {} (expecting {})", word, quoteChar(word[k])));
    }
    return {};
  }

  // Four hexadecimal digits after "\u".
  Result<char32_t> readHex4() {
    char32_t r = 0;
    for (int k = 0; k < 4; k++, i_++) {
      if (end()) return eof();
      char c = s_[i_];
      int d = isDigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return bad(c, "in \\u hexadecimal character escape");
      r = r << 4 | static_cast<char32_t>(d);
    }
    return r;
  }

  // A string from its opening quote. Bytes that are not UTF-8 and unpaired
  // surrogate escapes read as U+FFFD rather than failing the whole text.
  Status readString(std::string& out) {
    i_++;  // opening quote
    for (;;) {
      size_t run = i_;
      while (!end()) {
        auto c = static_cast<uint8_t>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        i_++;
      }
      out.append(s_.substr(run, i_ - run));
      if (end()) return eof();
      auto c = static_cast<uint8_t>(s_[i_]);
      if (c == '"') {
        i_++;
        return {};
      }
      if (c < 0x20) return bad(s_[i_], "in string literal");
      if (c >= 0x80) {
        auto r = detail::decodeUtf8(s_.substr(i_));
        if (r.valid)
          out.append(s_.substr(i_, static_cast<size_t>(r.size)));
        else
          detail::appendUtf8(out, 0xFFFD);
        i_ += static_cast<size_t>(r.size);
        continue;
      }
      // An escape.
      i_++;
      if (end()) return eof();
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          VASSIGN(char32_t r, readHex4());
          if (r >= 0xD800 && r < 0xE000) {
            // Only a high surrogate followed by an escaped low one is a pair.
            bool paired = false;
            if (r < 0xDC00 && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
              size_t save = i_;
              i_ += 2;
              VASSIGN(char32_t lo, readHex4());
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                paired = true;
              } else {
                i_ = save;  // the second escape stands on its own
              }
            }
            if (!paired) r = 0xFFFD;
          }
          detail::appendUtf8(out, r);
          break;
        }
        default: return bad(e, "in string escape code");
      }
    }
  }

  Result<Value> readNumber() {
    size_t start = i_;
    bool neg = s_[i_] == '-';
    if (neg) {
      i_++;
      if (end()) return eof();
      if (!isDigit(s_[i_])) return bad(s_[i_], "in numeric literal");
    }
    if (s_[i_] == '0') {
      i_++;
    } else {
      while (!end() && isDigit(s_[i_])) i_++;
    }
    bool isFloat = false;
    if (!end() && s_[i_] == '.') {
      isFloat = true;
      i_++;
      if (end()) return eof();
      if (!isDigit(s_[i_])) return bad(s_[i_], "after decimal point in numeric literal");
      while (!end() && isDigit(s_[i_])) i_++;
    }
    if (!end() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      isFloat = true;
      i_++;
      if (!end() && (s_[i_] == '+' || s_[i_] == '-')) i_++;
      if (end()) return eof();
      if (!isDigit(s_[i_])) return bad(s_[i_], "in exponent of numeric literal");
      while (!end() && isDigit(s_[i_])) i_++;
    }
    std::string_view text = s_.substr(start, i_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (!isFloat) {
      // Whole numbers stay exact as long as 64 bits hold them.
      if (neg) {
        int64_t n;
        if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) return Value(n);
      } else {
        uint64_t n;
        if (auto r = std::from_chars(first, last, n); r.ec == std::errc() && r.ptr == last) return Value(n);
      }
    }
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (tooSmall(text)) return Value(neg ? -0.0 : 0.0);
      return failf("number {} is out of range", text);
    }
    if (r.ec != std::errc() || r.ptr != last) return failf("number {} is out of range", text);
    return Value(d);
  }

  // Whether an out-of-range number is tiny (reads as zero) rather than huge.
  static bool tooSmall(std::string_view num) {
    size_t epos = num.find_first_of("eE");
    std::string_view mant = num.substr(0, epos);
    if (!mant.empty() && mant[0] == '-') mant.remove_prefix(1);
    size_t point = mant.find('.');
    auto intDigits = static_cast<int64_t>(point == std::string_view::npos ? mant.size() : point);
    // Power of ten of the first significant digit.
    std::optional<int64_t> lead;
    int64_t k = 0;
    for (char c : mant) {
      if (c == '.') continue;
      if (c != '0') {
        lead = intDigits - 1 - k;
        break;
      }
      k++;
    }
    if (!lead) return true;
    int64_t exp = 0;
    if (epos != std::string_view::npos) {
      std::string_view e = num.substr(epos + 1);
      bool negExp = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
      if (std::from_chars(e.data(), e.data() + e.size(), exp).ec != std::errc()) return negExp;
      if (negExp) exp = -exp;
    }
    return *lead + exp < 0;
  }

  std::string_view s_;
  size_t i_ = 0;
  const ArrayStream* stream_;
};

std::optional<int64_t> asInt(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_integer: return v.get<int64_t>();
    case Value::value_t::number_unsigned: {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      return static_cast<int64_t>(u);
    }
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // [-2^63, 2^63) and whole.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) return std::nullopt;
      return static_cast<int64_t>(d);
    }
    default: return std::nullopt;
  }
}

std::optional<uint64_t> asUint(const Value& v) {
  switch (v.type()) {
    case Value::value_t::number_unsigned: return v.get<uint64_t>();
    case Value::value_t::number_integer: {
      int64_t n = v.get<int64_t>();
      if (n < 0) return std::nullopt;
      return static_cast<uint64_t>(n);
    }
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (!(d >= 0 && d < 18446744073709551616.0) || std::trunc(d) != d) return std::nullopt;
      return static_cast<uint64_t>(d);
    }
    default: return std::nullopt;
  }
}

}  // namespace

std::string encode(const Value& v, EncodeOptions o) {
  std::string out;
  encodeValue(out, v, o.indent);
  if (o.trailingNewline) out += '\n';
  return out;
}

Result<Value> parse(std::string_view text) { return Parser(text).run(); }
Result<Value> parse(std::string_view text, const ArrayStream& stream) { return Parser(text, &stream).run(); }

const Value* getMember(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  for (const auto& [k, v] : obj.get_ref<const Value::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

std::optional<std::string> getString(const Value& obj, std::string_view key) {
  const Value* v = getMember(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> getBool(const Value& obj, std::string_view key) {
  const Value* v = getMember(obj, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int64_t> getInt(const Value& obj, std::string_view key) {
  const Value* v = getMember(obj, key);
  if (!v) return std::nullopt;
  return asInt(*v);
}

std::optional<uint64_t> getUint(const Value& obj, std::string_view key) {
  const Value* v = getMember(obj, key);
  if (!v) return std::nullopt;
  return asUint(*v);
}

std::optional<double> getDouble(const Value& obj, std::string_view key) {
  const Value* v = getMember(obj, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

const Value* getObject(const Value& obj, std::string_view key) {
  const Value* v = getMember(obj, key);
  return v && v->is_object() ? v : nullptr;
}

const Value* getArray(const Value& obj, std::string_view key) {
  const Value* v = getMember(obj, key);
  return v && v->is_array() ? v : nullptr;
}

std::optional<std::vector<std::string>> getStrings(const Value& obj, std::string_view key) {
  const Value* a = getArray(obj, key);
  if (!a) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->size());
  for (const auto& e : *a)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace vintrel::base::json
