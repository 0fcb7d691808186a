// Small text helpers of the filter: white space as Unicode defines it,
// ASCII lower-casing, UTF-8 steps.
#pragma once

#include <string>
#include <string_view>

namespace vintrel::clipfilter {

// Unicode white space (blank, \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t r);
// s without white space at both ends.
std::string_view trimSpace(std::string_view s);
bool hasSpace(std::string_view s);
// ASCII letters lower-cased, every other byte kept.
std::string asciiLower(std::string_view s);
// Bytes of the UTF-8 sequence at the front of s (1 for a broken one, 0 at the end).
int utf8Len(std::string_view s);

}  // namespace vintrel::clipfilter
