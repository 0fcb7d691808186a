#include "base/text.h"

#include <locale.h>
#include <time.h>
#include <wctype.h>

#include <array>
#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace vintrel::base {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year{y} / month{m} / day{d}).time_since_epoch().count();
}

// Seconds from the Unix epoch to 0001-01-01T00:00:00Z.
const int64_t kZeroTimeSeconds = daysFromCivil(1, 1, 1) * kSecondsPerDay;

std::string formatTime(SysTime t, bool utc, bool withFraction) {
  if (isZeroTime(t)) return std::string(kZeroTimeText);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / kNanosPerSecond;
  int64_t frac = ns % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    secs--;
  }
  long offset = 0;
  if (!utc) {
    time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    if (localtime_r(&tt, &tm)) offset = tm.tm_gmtoff;
  }
  int64_t local = secs + offset;
  int64_t days = floorDiv(local, kSecondsPerDay);
  int64_t sod = local - days * kSecondsPerDay;
  std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sod / 3600,
                                sod / 60 % 60, sod % 60);
  if (withFraction && frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (offset == 0) {
    out += 'Z';
  } else {
    long minutes = offset / 60;
    char sign = minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    out += fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
  }
  return out;
}

// Reads exactly n decimal digits at s[pos].
bool digitsAt(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Code points that the C library may call printable but that must not reach
// a terminal unescaped: non-ASCII spaces (Zs), format controls (Cf, the
// bidirectional overrides among them), line and paragraph separators,
// private use (Co) and noncharacters.
constexpr std::pair<char32_t, char32_t> kNotPrintable[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},     {0x06DD, 0x06DD},
    {0x070F, 0x070F}, {0x0890, 0x0891}, {0x08E2, 0x08E2}, {0x1680, 0x1680},     {0x180E, 0x180E},
    {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064}, {0x2066, 0x206F},     {0x3000, 0x3000},
    {0xD800, 0xF8FF}, {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},     {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x3FFFE, 0x3FFFF},
    {0x4FFFE, 0x4FFFF}, {0x5FFFE, 0x5FFFF}, {0x6FFFE, 0x6FFFF}, {0x7FFFE, 0x7FFFF}, {0x8FFFE, 0x8FFFF},
    {0xFFFE, 0xFFFF},
};

bool isPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;
  for (auto [lo, hi] : kNotPrintable)
    if (r >= lo && r <= hi) return false;
  // Assigned or not: the C library's Unicode tables know. Without them, a
  // character outside the list above is taken as printable.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return true;
  return iswprint_l(static_cast<wint_t>(r), utf8) != 0;
}

Error badDuration(std::string_view text) { return errorf("invalid duration {}", quote(text)); }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inBad = false;
  while (!s.empty()) {
    auto r = detail::decodeUtf8(s);
    if (r.valid) {
      out.append(s.substr(0, r.size));
      inBad = false;
    } else if (!inBad) {
      out += "\xEF\xBF\xBD";
      inBad = true;
    }
    s.remove_prefix(r.size);
  }
  return out;
}

std::string_view cutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t n = max;
  // Back over continuation bytes to the start of the character at max.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

namespace detail {

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

Utf8Rune decodeUtf8(std::string_view s) {
  constexpr Utf8Rune kBad{0xFFFD, 1, false};
  if (s.empty()) return kBad;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1, true};
  auto cont = [&](size_t i, uint8_t lo = 0x80, uint8_t hi = 0xBF) { return i < s.size() && b(i) >= lo && b(i) <= hi; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>((c & 0x1F) << 6 | (b(1) & 0x3F)), 2, true};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    uint8_t lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    uint8_t hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return kBad;
    return {static_cast<char32_t>((c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    uint8_t lo = c == 0xF0 ? 0x90 : 0x80;
    uint8_t hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing past U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return kBad;
    return {static_cast<char32_t>((c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)), 4,
            true};
  }
  return kBad;
}

}  // namespace detail

std::string formatRFC3339(SysTime t, bool utc) { return formatTime(t, utc, true); }
std::string formatRFC3339Seconds(SysTime t, bool utc) { return formatTime(t, utc, false); }

Result<SysTime> parseRFC3339(std::string_view text) {
  auto bad = [&](std::string_view why) { return failf("parsing time {}: {}", quote(text), why); };
  constexpr std::string_view kForm = "want the form 2006-01-02T15:04:05Z or 2006-01-02T15:04:05.5+01:00";
  int year, mon, day, hour, min, sec;
  if (!digitsAt(text, 0, 4, year) || text.size() < 20 || text[4] != '-' || !digitsAt(text, 5, 2, mon) ||
      text[7] != '-' || !digitsAt(text, 8, 2, day) || text[10] != 'T' || !digitsAt(text, 11, 2, hour) ||
      text[13] != ':' || !digitsAt(text, 14, 2, min) || text[16] != ':' || !digitsAt(text, 17, 2, sec))
    return bad(kForm);
  size_t pos = 19;
  int64_t frac = 0;
  if (text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') pos++;
    size_t n = pos - start;
    if (n == 0) return bad(kForm);
    if (n > 9) return bad("more than nine fraction digits");
    for (size_t i = start; i < pos; i++) frac = frac * 10 + (text[i] - '0');
    for (size_t i = n; i < 9; i++) frac *= 10;
  }
  int offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!digitsAt(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digitsAt(text, pos + 4, 2, om))
      return bad(kForm);
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad(kForm);
  }
  if (pos != text.size()) return bad(kForm);

  if (mon < 1 || mon > 12) return bad("month out of range");
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month(static_cast<unsigned>(mon)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (min > 59) return bad("minute out of range");
  if (sec > 59) return bad("second out of range");

  int64_t secs = daysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * kSecondsPerDay +
                 hour * 3600 + min * 60 + sec - offset;
  if (secs == kZeroTimeSeconds && frac == 0) return kZeroTime;
  __int128 ns = static_cast<__int128>(secs) * kNanosPerSecond + frac;
  if (ns < std::numeric_limits<int64_t>::min() || ns > std::numeric_limits<int64_t>::max())
    return bad("out of range: times must lie between 1677-09-21 and 2262-04-11");
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(static_cast<int64_t>(ns))));
}

std::string formatDuration(Duration d) {
  // Built from the right, as the units are decided by the value's size.
  std::array<char, 40> buf;
  size_t w = buf.size();
  auto put = [&](char c) { buf[--w] = c; };
  auto putInt = [&](uint64_t v) {
    if (v == 0) {
      put('0');
      return;
    }
    while (v > 0) {
      put(static_cast<char>('0' + v % 10));
      v /= 10;
    }
  };
  // Writes the low prec digits of v as a fraction without trailing zeros
  // (and without the dot when all are zero); returns the integer part.
  auto putFrac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) put('.');
    return v;
  };

  int64_t n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = ~u + 1;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    put('s');
    if (u == 0) {
      put('0');
      return std::string(buf.data() + w, buf.size() - w);
    }
    if (u < 1000) {
      prec = 0;
      put('n');
    } else if (u < 1'000'000) {
      prec = 3;
      put('\xB5');  // "µ" (U+00B5), written backwards
      put('\xC2');
    } else {
      prec = 6;
      put('m');
    }
    putInt(putFrac(u, prec));
  } else {
    put('s');
    u = putFrac(u, 9);
    putInt(u % 60);
    u /= 60;
    if (u > 0) {
      put('m');
      putInt(u % 60);
      u /= 60;
      if (u > 0) {
        put('h');
        putInt(u);
      }
    }
  }
  if (neg) put('-');
  return std::string(buf.data() + w, buf.size() - w);
}

Result<Duration> parseDuration(std::string_view text) {
  constexpr uint64_t kMax = uint64_t{1} << 63;  // one past INT64_MAX
  struct Unit {
    std::string_view name;
    uint64_t nanos;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
      {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return fail(badDuration(text));
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(badDuration(text));
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      if (v > kMax / 10) return fail(badDuration(text));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return fail(badDuration(text));
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 63 bits hold are ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(badDuration(text));
    // Unit: everything up to the next number.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) k++;
    if (k == 0) return failf("missing unit in duration {}", quote(text));
    std::string_view unitName = s.substr(0, k);
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits)
      if (u.name == unitName) unit = &u;
    if (!unit) return failf("unknown unit {} in duration {}", quote(unitName), quote(text));
    if (v > kMax / unit->nanos) return fail(badDuration(text));
    v *= unit->nanos;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMax) return fail(badDuration(text));
    }
    total += v;
    if (total > kMax) return fail(badDuration(text));
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kMax - 1) return fail(badDuration(text));
  return Duration(static_cast<int64_t>(total));
}

namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// The escape of one character that isn't printable: \n and its kin, \xNN
// for the other ASCII controls and DEL, \uXXXX or \UXXXXXXXX for the rest.
void appendEscape(std::string& out, char32_t r) {
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHexDigits[r >> 4];
    out += kHexDigits[r & 15];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(r >> shift) & 15];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHexDigits[(r >> shift) & 15];
  }
}

// The length of the control character at the front of s (C0, DEL, or C1
// written in UTF-8), else 0.
size_t controlAt(std::string_view s) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c < 0x20 || c == 0x7F) return 1;
  if (c == 0xC2 && s.size() > 1 && (static_cast<unsigned char>(s[1]) & 0xE0) == 0x80) return 2;
  return 0;
}

}  // namespace

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t n = controlAt(s);
    if (n == 0) {
      out += s[0];
      s.remove_prefix(1);
      continue;
    }
    appendEscape(out, n == 1 ? char32_t(static_cast<unsigned char>(s[0])) : char32_t(static_cast<unsigned char>(s[1])));
    s.remove_prefix(n);
  }
  return out;
}

std::string cutMiddle(std::string_view s, size_t max) {
  constexpr std::string_view kCut = "…";
  if (s.size() <= max) return std::string(s);
  size_t keep = max > kCut.size() ? max - kCut.size() : 0;
  std::string_view head = cutUTF8(s, keep - keep / 2);
  size_t from = s.size() - keep / 2;
  // Forward over continuation bytes to the start of a character.
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) from++;
  std::string out;
  out.reserve(max);
  out.append(head).append(kCut).append(s.substr(from));
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, size, valid] = detail::decodeUtf8(s);
    if (!valid) {
      uint8_t b = static_cast<uint8_t>(s[0]);
      out += "\\x";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 15];
      s.remove_prefix(1);
      continue;
    }
    s.remove_prefix(static_cast<size_t>(size));
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      detail::appendUtf8(out, r);
      continue;
    }
    appendEscape(out, r);
  }
  out += '"';
  return out;
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace vintrel::base
