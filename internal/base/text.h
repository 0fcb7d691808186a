// The system's texts for times, durations and quoted strings, so that files,
// logs and messages read the same everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace vintrel::base {

// "No time" (a peer never seen, no handshake yet). It is the default value of
// SysTime, so zero-initialised records hold it. It is written as
// "0001-01-01T00:00:00Z", and that text reads back as kZeroTime. (The instant
// 1970-01-01T00:00:00Z itself therefore cannot be told apart from it.)
inline constexpr SysTime kZeroTime{};
inline constexpr bool isZeroTime(SysTime t) { return t == kZeroTime; }

// RFC 3339 with up to nine fraction digits, trailing zeros and a bare dot
// dropped: "2024-05-01T14:03:07.25+02:00". The offset is the local zone's, or
// "Z" when utc is set or the local offset is zero.
std::string formatRFC3339(SysTime t, bool utc = false);
// The same without the fraction (truncated): "2024-05-01T14:03:07+02:00".
std::string formatRFC3339Seconds(SysTime t, bool utc = false);
// Reads "YYYY-MM-DDTHH:MM:SS[.F]" followed by "Z" or "+HH:MM"/"-HH:MM",
// with 1 to 9 fraction digits. Instants that a SysTime cannot hold (before
// 1677-09-21 or after 2262-04-11) fail, except "0001-01-01T00:00:00Z"
// (kZeroTime).
Result<SysTime> parseRFC3339(std::string_view text);

// Durations as "1h2m3s", "10m0s", "1.5s", "300ms", "2µs", "1ns", "0s",
// "-1.5s": the largest units first, zero hours and minutes left out, and
// below one second the unit that keeps the integer part non-zero.
std::string formatDuration(Duration d);
// Reads what formatDuration writes and more: an optional sign, then one or
// more decimal numbers each with a unit (ns, us, µs, ms, s, m, h), such as
// "300ms", "1h2m", "-1.5h" or "2h45m30.5s"; "0" alone is zero.
Result<Duration> parseDuration(std::string_view text);

// A string in double quotes for messages: \" and \\, the escapes \a \b \f
// \n \r \t \v, other control characters and DEL as \xNN, printable UTF-8
// kept as it is, bytes that are not UTF-8 as \xNN, and other non-printable
// characters (format controls such as U+202E, non-ASCII spaces, private use)
// as \uXXXX or \UXXXXXXXX.
std::string quote(std::string_view s);

// s with its control characters escaped as quote() writes them (\n, \r,
// \t, \xNN for the rest below 0x20 and DEL, \u0080 to \u009f for the C1
// controls); everything else, backslashes and bytes that are not UTF-8
// included, is kept. A text so escaped holds no line break.
std::string escapeControls(std::string_view s);

// s when it has at most max bytes; otherwise its start and its end, cut at
// character boundaries, around "…", max bytes in all.
std::string cutMiddle(std::string_view s, size_t max);

// Unicode white space (blank, \t \n \v \f \r, U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpaceRune(char32_t r);

// s without the ASCII white space (blank, \t, \n, \r, \v, \f) at its ends.
std::string_view trimSpace(std::string_view s);

// s with each run of bytes that is not UTF-8 replaced by one U+FFFD.
std::string toValidUTF8(std::string_view s);

// At most max bytes of s, cut back to the start of a character.
std::string_view cutUTF8(std::string_view s, size_t max);

namespace detail {
// One UTF-8 sequence at the front of s: the code point and its length in
// bytes. A byte that does not start a well-formed sequence (overlong,
// surrogate, truncated, beyond U+10FFFF) gives valid = false and size 1.
struct Utf8Rune {
  char32_t rune;
  int size;
  bool valid;
};
Utf8Rune decodeUtf8(std::string_view s);
// Appends the UTF-8 form of a valid code point.
void appendUtf8(std::string& out, char32_t r);
}  // namespace detail

}  // namespace vintrel::base
