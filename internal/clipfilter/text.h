// Small text helpers of the filter: white space as Unicode defines it,
// ASCII lower-casing, UTF-8 steps.
#pragma once

#include <string>
#include <string_view>

namespace vintrel::clipfilter {

// s without Unicode white space (base::isSpaceRune) at both ends.
std::string_view trimSpace(std::string_view s);
bool hasSpace(std::string_view s);
// ASCII letters lower-cased, every other byte kept.
std::string asciiLower(std::string_view s);
// Bytes of the UTF-8 sequence at the front of s (1 for a broken one, 0 at the end).
int utf8Len(std::string_view s);

}  // namespace vintrel::clipfilter
