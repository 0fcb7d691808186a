#include <charconv>

#include <fmt/format.h>

#include "clipfilter/clipfilter.h"
#include "clipfilter/text.h"

namespace vintrel::clipfilter {

namespace {

constexpr std::string_view kMaxKBFeature = "shared-clipboard-max-kb:";
constexpr std::string_view kWebClipFeature = "shared-clipboard-from-web:";

bool parseInt64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Rules FromFeatures(const std::vector<std::string>& features) {
  Rules r;
  for (const auto& f : features) {
    if (f == "shared-clipboard-secrets-ok") r.SecretsOK = true;
    else if (f == "shared-clipboard-no-links") r.NoLinks = true;
    else if (f == "shared-clipboard-no-code") r.NoCode = true;
    else if (f == "shared-clipboard-no-text") r.NoText = true;
    else if (f == "shared-clipboard-no-images") r.NoImages = true;
    else if (f == "shared-clipboard-history-off") r.HistoryOff = true;
    else if (f.starts_with(kMaxKBFeature)) {
      int64_t n = 0;
      if (parseInt64(std::string_view(f).substr(kMaxKBFeature.size()), n) && (n == 1 || n == 10 || n == 64))
        r.MaxKB = int(n);
    }
  }
  return r;
}

size_t Rules::LimitBytes() const {
  if (MaxKB >= 1 && MaxKB <= 64) return size_t(MaxKB) * 1024;
  return kDefaultMaxBytes;
}

int Rules::LimitKB() const { return int(LimitBytes() / 1024); }

Verdict Rules::Allows(std::string_view text) const {
  if (trimSpace(text).empty()) return {false, kEmpty};
  if (text.size() > LimitBytes()) return {false, kTooBig};
  std::string_view kind = KindOf(text);
  if ((kind == kCode && NoCode) || (kind == kLink && NoLinks) || (kind == kText && NoText))
    return {false, kKindNotShared};
  if (SecretsOK || !LooksSecret(text)) return {};
  return {false, kLooksSecret};
}

std::string SkipMessage(std::string_view reason, std::string_view kind, std::string_view place, const Rules& rules) {
  if (reason == kTooBig) {
    if (kind == kImage) return fmt::format("It's too big: images up to {} MB are shared.", kImageMaxMB);
    return fmt::format("It's too long: your workspace shares copies up to {} KB.", rules.LimitKB());
  }
  if (reason == kKindNotShared) {
    std::string_view what = kind == kCode    ? "code and commands"
                            : kind == kLink  ? "links"
                            : kind == kImage ? "images"
                                             : "text like this";
    return fmt::format("Your workspace keeps {} on the computer they're copied on.", what);
  }
  if (reason == kLooksSecret)
    return fmt::format("It looks like a secret (a key, a token or a password), so it stays on this {}.", place);
  return {};
}

std::optional<WebClipNote> WebClip(const std::vector<std::string>& features) {
  for (const auto& f : features) {
    if (!f.starts_with(kWebClipFeature)) continue;
    std::string_view rest = std::string_view(f).substr(kWebClipFeature.size());
    size_t c = rest.find(':');
    if (c == std::string_view::npos || c == 0) continue;
    WebClipNote n{std::string(rest.substr(0, c))};
    if (!parseInt64(rest.substr(c + 1), n.number)) continue;
    return n;
  }
  return std::nullopt;
}

}  // namespace vintrel::clipfilter
