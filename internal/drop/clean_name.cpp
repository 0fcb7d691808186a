#include <algorithm>

#include "base/text.h"
#include "drop/drop.h"

namespace vintrel::drop {

namespace {

bool replaced(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  if (r < 0x80 && std::string_view("<>:\"|?*").find(char(r)) != std::string_view::npos) return true;
  // Bidirectional overrides and isolates make a name read other than it is.
  return r == 0x202D || r == 0x202E || r == 0x2066 || r == 0x2067 || r == 0x2068;
}

// Characters that show as nothing, so a name holding them looks like
// another ("invoice\u200B.pdf"): zero-width spaces and joiners, direction
// marks and embeddings, word joiners and invisible operators, the
// byte-order mark, soft hyphens, fillers, variation selectors and tags.
bool invisible(char32_t r) {
  return r == 0x00AD || r == 0x034F || r == 0x061C || r == 0x115F || r == 0x1160 || r == 0x17B4 || r == 0x17B5 ||
         (r >= 0x180B && r <= 0x180F) || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202C) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x2069 && r <= 0x206F) || r == 0x3164 || (r >= 0xFE00 && r <= 0xFE0F) ||
         r == 0xFEFF || r == 0xFFA0 || (r >= 0xFFF0 && r <= 0xFFFB) || (r >= 0x1D173 && r <= 0x1D17A) ||
         (r >= 0xE0000 && r <= 0xE0FFF);
}

// The name's first bytes with no character cut in two.
std::string cutUtf8(std::string_view s, size_t n) {
  size_t end = 0;
  while (end < s.size()) {
    auto r = base::detail::decodeUtf8(s.substr(end));
    if (end + r.size > n) break;
    end += r.size;
  }
  return std::string(s.substr(0, end));
}

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = base::detail::decodeUtf8(s);
    if (!base::isSpaceRune(r.rune)) break;
    s.remove_prefix(r.size);
  }
  // The name is valid UTF-8 by now: step back over continuation bytes.
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) i--;
    if (!base::isSpaceRune(base::detail::decodeUtf8(s.substr(i)).rune)) break;
    s.remove_suffix(s.size() - i);
  }
  return s;
}

bool reservedStem(std::string stem) {
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

}  // namespace

std::string CleanName(std::string_view in) {
  std::string name(in);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);

  std::string out;
  bool inBad = false;
  for (size_t i = 0; i < name.size();) {
    auto r = base::detail::decodeUtf8(std::string_view(name).substr(i));
    if (!r.valid) {
      if (!inBad) out += '_';
      inBad = true;
      i += r.size;
      continue;
    }
    inBad = false;
    if (invisible(r.rune)) {
      // dropped
    } else if (replaced(r.rune)) {
      out += '_';
    } else {
      out.append(name, i, r.size);
    }
    i += r.size;
  }

  std::string_view s = out;
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
  s = trimUnicodeSpace(s);
  while (!s.empty() && s.front() == '.') s.remove_prefix(1);
  std::string clean(s);

  if (clean.size() > kMaxNameBytes) {
    size_t dot = clean.rfind('.');
    std::string ext = dot == std::string::npos ? "" : clean.substr(dot);
    if (ext.size() > kMaxExtension) ext.clear();
    std::string base = ext.empty() ? clean : clean.substr(0, dot);
    clean = cutUtf8(base, kMaxNameBytes - ext.size()) + ext;
  }

  size_t dot = clean.rfind('.');
  if (reservedStem(clean.substr(0, dot))) clean = "_" + clean;
  return clean;
}

}  // namespace vintrel::drop
