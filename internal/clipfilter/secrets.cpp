#include <re2/re2.h>

#include <array>
#include <cmath>
#include <map>

#include "base/text.h"
#include "clipfilter/clipfilter.h"
#include "clipfilter/leak_rules.h"
#include "clipfilter/text.h"

namespace vintrel::clipfilter {

namespace {

// Vendors' published token formats.
const std::array<RE2, 11> tokenFormats = {
    RE2(R"(-----BEGIN[ A-Z0-9]*PRIVATE KEY(?: BLOCK)?-----)"),
    RE2(R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"),
    RE2(R"(\b(?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36,}\b)"),
    RE2(R"(\bgithub_pat_[A-Za-z0-9_]{40,}\b)"),
    RE2(R"(\bglpat-[A-Za-z0-9_-]{20,}\b)"),
    RE2(R"(\b(?:xoxb|xapp|xoxp|xoxe|xoxa)-[A-Za-z0-9-]{10,}\b)"),
    RE2(R"(\b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}\b)"),
    RE2(R"(\bsk-(?:proj-|ant-|svcacct-)?[A-Za-z0-9_-]{20,}\b)"),
    RE2(R"(\bAIza[A-Za-z0-9_-]{35}\b)"),
    RE2(R"(\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.)"),
    RE2(R"(\bSG\.[A-Za-z0-9_-]{16,}\.[A-Za-z0-9_-]{16,}\b)"),
};
const RE2 assignmentRe(
    R"RE((?i)(password|passwd|pwd|secret|api[_-]?key|access[_-]?key|token)\w*["']?\s*[:=]\s*["']?([^\s"';,]{8,}))RE");
const RE2 urlPasswordRe(R"(\b[a-zA-Z][a-zA-Z0-9+.-]*://[^/\s:@]+:([^/\s@]{4,})@)");
const RE2 cardRe(R"(\b(?:\d[ -]?){13,19}\b)");

constexpr double kValueEntropy = 2.5;
constexpr double kTokenEntropy = 3.5;
constexpr size_t kTokenMin = 16, kTokenMax = 256;
constexpr int kMaxLowerRun = 5;

// Calls fn with every non-overlapping match's groups until it says stop.
template <class Fn>
bool anyMatch(const RE2& re, std::string_view text, Fn fn) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(n);
  size_t pos = 0;
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, g.data(), n)) {
    if (fn(g)) return true;
    size_t end = (g[0].data() - text.data()) + g[0].size();
    pos = g[0].empty() ? end + 1 : end;
  }
  return false;
}

std::string_view piece(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// Drops the masking characters "*", "•", "x" and "." at both ends.
std::string_view unmask(std::string_view v) {
  constexpr std::string_view bullet = "\u2022";
  auto maskAt = [&v, bullet](bool front) -> size_t {
    if (v.empty()) return 0;
    char c = front ? v.front() : v.back();
    if (c == '*' || c == 'x' || c == '.') return 1;
    return (front ? v.starts_with(bullet) : v.ends_with(bullet)) ? bullet.size() : 0;
  };
  while (size_t n = maskAt(true)) v.remove_prefix(n);
  while (size_t n = maskAt(false)) v.remove_suffix(n);
  return v;
}

// An assigned value or a password in a URL that is a real secret, not a
// placeholder, a template or a masked value.
bool valueIsSecret(std::string_view v) {
  if (v.empty()) return false;
  if (std::string_view("$%{<*[(").find(v.front()) != std::string_view::npos) return false;
  if (v.find_first_of("()") != std::string_view::npos) return false;
  if (unmask(v).empty()) return false;
  std::string lower = asciiLower(v);
  for (std::string_view p : {"changeme", "password", "required", "undefined", "yourpassword"})
    if (lower == p) return false;
  return entropy(v) >= kValueEntropy;
}

// 13 to 19 digits that pass the Luhn check.
bool cardNumber(std::string_view m) {
  std::string digits;
  for (char c : m)
    if (c >= '0' && c <= '9') digits += c;
  if (digits.size() < 13 || digits.size() > 19) return false;
  int sum = 0;
  bool twice = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (twice) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    twice = !twice;
  }
  return sum % 10 == 0;
}

// A long mixed-case random-looking word: an API key without a known prefix.
bool randomToken(std::string_view t) {
  if (t.size() < kTokenMin || t.size() > kTokenMax || hasSpace(t)) return false;
  if (t.find("://") != std::string_view::npos || t.find(":\\") != std::string_view::npos || t.front() == '/' ||
      std::count(t.begin(), t.end(), '/') > 1)
    return false;
  bool upper = false, lower = false, digit = false;
  int run = 0;
  std::map<char32_t, int> counts;
  int total = 0;
  for (size_t i = 0; i < t.size();) {
    auto r = base::detail::decodeUtf8(t.substr(i));
    char32_t c = r.valid ? r.rune : 0xFFFD;
    i += r.size;
    bool isLower = c >= 'a' && c <= 'z';
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || isLower;
    digit = digit || (c >= '0' && c <= '9');
    run = isLower ? run + 1 : 0;
    if (run > kMaxLowerRun) return false;
    counts[c]++;
    total++;
  }
  if (!upper || !lower || !digit) return false;
  double h = 0;
  for (const auto& [c, n] : counts) {
    double p = double(n) / total;
    h -= p * std::log2(p);
  }
  return h >= kTokenEntropy;
}

}  // namespace

double entropy(std::string_view s) {
  if (s.empty()) return 0;
  std::array<size_t, 256> counts{};
  for (unsigned char c : s) counts[c]++;
  double h = 0;
  for (size_t n : counts) {
    if (n == 0) continue;
    double p = double(n) / s.size();
    h -= p * std::log2(p);
  }
  return h;
}

bool LooksSecret(std::string_view text) {
  if (leakRulesFind(leakRules(), text)) return true;
  for (const auto& re : tokenFormats)
    if (RE2::PartialMatch(text, re)) return true;
  auto value = [](int group) {
    return [group](const std::vector<re2::StringPiece>& g) {
      return g[group].data() != nullptr && valueIsSecret(piece(g[group]));
    };
  };
  if (anyMatch(assignmentRe, text, value(2))) return true;
  if (anyMatch(urlPasswordRe, text, value(1))) return true;
  if (anyMatch(cardRe, text, [](const std::vector<re2::StringPiece>& g) { return cardNumber(piece(g[0])); }))
    return true;
  return randomToken(trimSpace(text));
}

}  // namespace vintrel::clipfilter
