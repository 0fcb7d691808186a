// URL parsing for the program's own HTTP calls, and the loopback test that
// decides where plain http is allowed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vintrel::http {

struct URL {
  std::string scheme;  // lower case: "http", "https", "ws", ...
  std::string host;    // without brackets for IPv6 ("::1"); lower case
  uint16_t port = 0;   // as written; 0 when the URL gives none
  std::string path;    // as written, "" when absent
  std::string query;   // after "?", without it; "" when absent

  // The explicit port, else 443 for https/wss and 80 for http/ws.
  uint16_t effectivePort() const;
  // "host:port" with IPv6 in brackets, port left out when not written.
  std::string hostPort() const;
  // path (or "/") plus "?query" when there is one.
  std::string requestTarget() const;
  bool isTLS() const { return scheme == "https" || scheme == "wss"; }
  std::string str() const;
};

// Accepts absolute URLs "scheme://host[:port][/path][?query][#fragment]".
// User info is refused, since nothing of ours sends credentials that way.
base::Result<URL> parseURL(std::string_view text);

// 127.0.0.0/8, ::1 (also bracketed or IPv4-mapped) and "localhost"
// (case-insensitive, trailing dot allowed).
bool isLoopbackHost(std::string_view host);

// Percent-decoding of one query component ("+" is a blank); false when an
// escape is malformed.
bool queryUnescape(std::string_view in, std::string& out);
// Percent-encoding for a query component.
std::string queryEscape(std::string_view in);
// Percent-encoding for one path segment (RFC 3986): letters, digits and
// "-_.~:@&=+$" stay; "/", "?" and every other byte become %XX.
std::string pathEscape(std::string_view in);
// Percent-decoding of one path segment ("+" stays); false when an escape
// is malformed.
bool pathUnescape(std::string_view in, std::string& out);
// The first value of key in a raw query ("a=1&b=2"), decoded.
std::string queryValue(std::string_view query, std::string_view key);

}  // namespace vintrel::http
