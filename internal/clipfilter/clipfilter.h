// The shared clipboard's content filter: the workspace's rules from the
// map's feature strings, the verdict on one text copy, its kind, secret
// detection, the sentence that explains a refusal, and the web clip the
// dashboard announces. Pure functions, safe from any thread; linked into the
// node program and the desktop app alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vintrel::clipfilter {

// Refusal reasons of Allows.
inline constexpr std::string_view kEmpty = "empty";
inline constexpr std::string_view kTooBig = "too big";
inline constexpr std::string_view kKindNotShared = "kind not shared";
inline constexpr std::string_view kLooksSecret = "looks like a secret";

// Kinds: KindOf gives the first three; callers name images.
inline constexpr std::string_view kLink = "link";
inline constexpr std::string_view kCode = "code";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kImage = "image";

// The default and largest text size, and the image limit callers enforce.
inline constexpr size_t kDefaultMaxBytes = 64 * 1024;
inline constexpr int kImageMaxMB = 10;

struct Verdict {
  bool ok = true;
  std::string_view reason;  // empty when ok
};

// The workspace's shared-clipboard rules. The zero value shares everything
// that is not a secret, up to 64 KB.
struct Rules {
  bool SecretsOK = false;
  int MaxKB = 0;  // 1, 10 or 64; 0 means 64
  bool NoLinks = false;
  bool NoCode = false;
  bool NoText = false;
  bool NoImages = false;    // read by the callers
  bool HistoryOff = false;  // read by the callers

  // MaxKB × 1024 when MaxKB is 1 to 64, else 65536.
  size_t LimitBytes() const;
  int LimitKB() const;
  // Whether a text copy may be shared, and the reason when not.
  Verdict Allows(std::string_view text) const;

  bool operator==(const Rules&) const = default;
};

Rules FromFeatures(const std::vector<std::string>& features);

// "link", "code" or "text".
std::string_view KindOf(std::string_view text);

// Whether the text looks like a key, a token or a password.
bool LooksSecret(std::string_view text);

// The sentence for the user about a refused copy; place is the caller's
// word for this machine ("PC", "computer"). Empty for reasons that need
// none ("empty").
std::string SkipMessage(std::string_view reason, std::string_view kind, std::string_view place, const Rules& rules);

// A copy waiting on the dashboard: "shared-clipboard-from-web:<id>:<n>".
struct WebClipNote {
  std::string id;
  int64_t number = 0;
  bool operator==(const WebClipNote&) const = default;
};
std::optional<WebClipNote> WebClip(const std::vector<std::string>& features);

// Shannon entropy in bits over the bytes of s (0 for an empty text).
double entropy(std::string_view s);

}  // namespace vintrel::clipfilter
