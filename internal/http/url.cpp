#include "http/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

namespace vintrel::http {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

uint16_t URL::effectivePort() const {
  if (port) return port;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  return 0;
}

std::string URL::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port) h += ":" + std::to_string(port);
  return h;
}

std::string URL::requestTarget() const {
  std::string t = path.empty() ? "/" : path;
  if (!query.empty()) t += "?" + query;
  return t;
}

std::string URL::str() const {
  std::string s = scheme + "://" + hostPort() + path;
  if (!query.empty()) s += "?" + query;
  return s;
}

base::Result<URL> parseURL(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return base::failf("parse {:?}: invalid character in URL", std::string(text));
  size_t colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0)
    return base::failf("parse {:?}: missing scheme (like https://)", std::string(text));
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(text[i], i == 0)) return base::failf("parse {:?}: invalid scheme", std::string(text));
  URL u;
  u.scheme = lowerCopy(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t authEnd = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, authEnd);
  rest = authEnd == std::string_view::npos ? std::string_view{} : rest.substr(authEnd);
  if (auth.find('@') != std::string_view::npos)
    return base::failf("parse {:?}: user info in URLs is not supported", std::string(text));

  std::string_view host, port;
  if (!auth.empty() && auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return base::failf("parse {:?}: missing ']' in host", std::string(text));
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return base::failf("parse {:?}: invalid port", std::string(text));
      port = after.substr(1);
      if (port.empty()) return base::failf("parse {:?}: empty port", std::string(text));
    }
    in6_addr a6;
    if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1)
      return base::failf("parse {:?}: invalid IPv6 address", std::string(text));
  } else {
    size_t c = auth.rfind(':');
    if (c != std::string_view::npos) {
      host = auth.substr(0, c);
      port = auth.substr(c + 1);
      if (port.empty()) return base::failf("parse {:?}: empty port", std::string(text));
    } else {
      host = auth;
    }
    if (host.find(':') != std::string_view::npos)
      return base::failf("parse {:?}: IPv6 addresses need brackets", std::string(text));
  }
  if (host.empty()) return base::failf("parse {:?}: missing host", std::string(text));
  u.host = lowerCopy(host);
  if (!port.empty()) {
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return base::failf("parse {:?}: invalid port {:?}", std::string(text), std::string(port));
      v = v * 10 + unsigned(c - '0');
      if (v > 65535) return base::failf("parse {:?}: invalid port {:?}", std::string(text), std::string(port));
    }
    if (v == 0) return base::failf("parse {:?}: invalid port {:?}", std::string(text), std::string(port));
    u.port = uint16_t(v);
  }
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  return u;
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (lowerCopy(host) == "localhost") return true;
  std::string h(host);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  }
  return false;
}

namespace {

bool unescape(std::string_view in, std::string& out, bool plusIsBlank) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plusIsBlank) {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int h = hexVal(in[i + 1]), l = hexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(char(h * 16 + l));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

bool queryUnescape(std::string_view in, std::string& out) { return unescape(in, out, true); }
bool pathUnescape(std::string_view in, std::string& out) { return unescape(in, out, false); }

std::string pathEscape(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "-_.~:@&=+$";
  std::string out;
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        kKept.find(char(c)) != std::string_view::npos) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string queryEscape(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(char(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    size_t eq = part.find('=');
    std::string k, v;
    if (queryUnescape(part.substr(0, eq), k) && k == key) {
      if (eq == std::string_view::npos) return {};
      if (queryUnescape(part.substr(eq + 1), v)) return v;
      return {};
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace vintrel::http
