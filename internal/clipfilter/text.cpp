#include "clipfilter/text.h"

#include "base/text.h"

namespace vintrel::clipfilter {

int utf8Len(std::string_view s) {
  if (s.empty()) return 0;
  return base::detail::decodeUtf8(s).size;
}

namespace {

bool spaceAt(std::string_view s, size_t i, int* size) {
  auto r = base::detail::decodeUtf8(s.substr(i));
  *size = r.size;
  return r.valid && base::isSpaceRune(r.rune);
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t a = 0;
  int n = 0;
  while (a < s.size() && spaceAt(s, a, &n)) a += n;
  s.remove_prefix(a);
  // From the end: find the start of the last sequence that isn't space.
  size_t end = 0;
  for (size_t i = 0; i < s.size(); i += n)
    if (!spaceAt(s, i, &n)) end = i + n;
  return s.substr(0, end);
}

bool hasSpace(std::string_view s) {
  int n = 0;
  for (size_t i = 0; i < s.size(); i += n)
    if (spaceAt(s, i, &n)) return true;
  return false;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

}  // namespace vintrel::clipfilter
