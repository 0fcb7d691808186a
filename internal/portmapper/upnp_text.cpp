// The texts of UPnP: SSDP answers, device descriptions, SOAP bodies and
// answers. The XML reader is pugixml, lenient as routers need: what parsed
// before an error is used, unknown entities stay text, the declared
// character set is ignored. It never reads a DTD, so no entity is defined
// by the document and nothing outside it is fetched.
#include <pugixml.hpp>

#include <algorithm>
#include <cctype>

#include "http/url.h"
#include "portmapper/lease.h"

namespace vintrel::portmapper {

namespace {

constexpr std::string_view kSSDPHost = "239.255.255.250:1900";
constexpr unsigned kParseFlags = pugi::parse_default & ~pugi::parse_doctype;

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(uint8_t(x)) == std::tolower(uint8_t(y));
         });
}

// An element's name without its namespace prefix.
std::string_view localName(const pugi::xml_node& n) {
  std::string_view s = n.name();
  if (auto c = s.find(':'); c != std::string_view::npos) s.remove_prefix(c + 1);
  return s;
}

// The character data directly inside an element.
std::string textOf(const pugi::xml_node& n) {
  std::string out;
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  return out;
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localName(c) == name) return c;
  return {};
}

bool load(pugi::xml_document& doc, std::string_view body, std::string* err) {
  auto r = doc.load_buffer(body.data(), body.size(), kParseFlags, pugi::encoding_utf8);
  if (r) return true;
  if (doc.document_element()) return true;  // what parsed before the error
  if (err) *err = r.description();
  return false;
}

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string removeDots(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      if (auto s = out.rfind('/'); s != std::string::npos)
        out.resize(s);
      else
        out.clear();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

struct urlParts {
  std::string_view scheme, authority, path, query;
  bool hasAuthority = false, hasQuery = false;
};

urlParts split(std::string_view u) {
  urlParts p;
  if (auto h = u.find('#'); h != std::string_view::npos) u = u.substr(0, h);
  if (auto c = u.find(':'); c != std::string_view::npos && c > 0 && std::isalpha(uint8_t(u[0])) &&
                            std::all_of(u.begin(), u.begin() + long(c), [](char x) {
                              return std::isalnum(uint8_t(x)) || x == '+' || x == '-' || x == '.';
                            })) {
    p.scheme = u.substr(0, c);
    u.remove_prefix(c + 1);
  }
  if (u.starts_with("//")) {
    u.remove_prefix(2);
    size_t e = u.find_first_of("/?");
    if (e == std::string_view::npos) e = u.size();
    p.authority = u.substr(0, e);
    p.hasAuthority = true;
    u.remove_prefix(e);
  }
  if (auto q = u.find('?'); q != std::string_view::npos) {
    p.query = u.substr(q + 1);
    p.hasQuery = true;
    u = u.substr(0, q);
  }
  p.path = u;
  return p;
}

std::string join(std::string_view scheme, bool hasAuthority, std::string_view authority, std::string_view path,
                 bool hasQuery, std::string_view query) {
  std::string s;
  if (!scheme.empty()) s.append(scheme).append(":");
  if (hasAuthority) s.append("//").append(authority);
  s.append(path);
  if (hasQuery) s.append("?").append(query);
  return s;
}

void escapeText(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

}  // namespace

bool isMappingService(std::string_view type) {
  return std::find(std::begin(kMappingServices), std::end(kMappingServices), type) != std::end(kMappingServices);
}

std::string ssdpRequest(std::string_view serviceType) {
  return fmt::format("M-SEARCH * HTTP/1.1\r\nHOST: {}\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: {}\r\n\r\n", kSSDPHost,
                     serviceType);
}

bool sameHost(std::string_view url, const netip::Addr& a) {
  auto u = http::parseURL(url);
  if (!u) return false;
  auto h = netip::Addr::parse(u->host);
  return h && h->unmap() == a.unmap();
}

std::optional<std::string> ssdpLocation(std::string_view answer, const netip::Addr& src) {
  auto eol = answer.find('\n');
  if (eol == std::string_view::npos) return std::nullopt;
  std::string_view status = trim(answer.substr(0, eol));
  answer.remove_prefix(eol + 1);
  // "HTTP/1.1 200 OK"
  if (!status.starts_with("HTTP/")) return std::nullopt;
  auto sp = status.find(' ');
  if (sp == std::string_view::npos || status.substr(sp + 1, 3) != "200" ||
      (status.size() > sp + 4 && status[sp + 4] != ' '))
    return std::nullopt;
  std::string_view st, location;
  bool haveST = false, haveLocation = false;
  while (!answer.empty()) {
    eol = answer.find('\n');
    std::string_view line = answer.substr(0, eol);
    answer = eol == std::string_view::npos ? std::string_view() : answer.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    auto c = line.find(':');
    if (c == std::string_view::npos) return std::nullopt;  // not an HTTP header
    std::string_view name = line.substr(0, c), value = trim(line.substr(c + 1));
    if (!haveST && equalFold(name, "ST")) {
      st = value;
      haveST = true;
    } else if (!haveLocation && equalFold(name, "Location")) {
      location = value;
      haveLocation = true;
    }
  }
  if (!isMappingService(trim(st))) return std::nullopt;
  auto u = http::parseURL(location);
  if (!u || u->scheme != "http" || !sameHost(location, src)) return std::nullopt;
  return std::string(location);
}

std::string resolveReference(std::string_view base, std::string_view ref) {
  urlParts r = split(ref), b = split(base);
  if (!r.scheme.empty())
    return join(r.scheme, r.hasAuthority, r.authority, removeDots(r.path), r.hasQuery, r.query);
  if (r.hasAuthority) return join(b.scheme, true, r.authority, removeDots(r.path), r.hasQuery, r.query);
  if (r.path.empty()) return join(b.scheme, b.hasAuthority, b.authority, b.path, r.hasQuery || b.hasQuery,
                                  r.hasQuery ? r.query : b.query);
  if (r.path.starts_with("/")) return join(b.scheme, b.hasAuthority, b.authority, removeDots(r.path), r.hasQuery, r.query);
  std::string merged;
  if (b.hasAuthority && b.path.empty()) {
    merged = "/" + std::string(r.path);
  } else {
    auto slash = b.path.rfind('/');
    merged = slash == std::string_view::npos ? std::string(r.path)
                                              : std::string(b.path.substr(0, slash + 1)) + std::string(r.path);
  }
  return join(b.scheme, b.hasAuthority, b.authority, removeDots(merged), r.hasQuery, r.query);
}

base::Result<std::vector<upnpService>> parseDescription(std::string_view body, std::string_view location) {
  pugi::xml_document doc;
  std::string err;
  if (!load(doc, body, &err)) return base::failf("device description: {}", err);
  auto root = doc.document_element();

  std::string base(location);
  std::string urlBase(trim(textOf(child(root, "URLBase"))));
  if (auto u = http::parseURL(urlBase); u && !u->host.empty()) base = urlBase;
  std::optional<netip::Addr> locHost;
  if (auto loc = http::parseURL(location))
    if (auto h = netip::Addr::parse(loc->host)) locHost = h->unmap();

  std::array<std::optional<upnpService>, std::size(kMappingServices)> found;
  auto visit = [&](auto&& self, const pugi::xml_node& device, int depth) -> void {
    if (!device || depth > kMaxDeviceDepth) return;
    for (auto s = child(device, "serviceList").first_child(); s; s = s.next_sibling()) {
      if (s.type() != pugi::node_element || localName(s) != "service") continue;
      std::string type(trim(textOf(child(s, "serviceType"))));
      auto at = std::find(std::begin(kMappingServices), std::end(kMappingServices), type);
      if (at == std::end(kMappingServices)) continue;
      auto& slot = found[size_t(at - std::begin(kMappingServices))];
      if (slot) continue;
      std::string control = resolveReference(base, trim(textOf(child(s, "controlURL"))));
      auto cu = http::parseURL(control);
      if (!cu || cu->scheme != "http" || !locHost || !sameHost(control, *locHost)) continue;
      slot = upnpService{type, control};
    }
    for (auto d = child(device, "deviceList").first_child(); d; d = d.next_sibling())
      if (d.type() == pugi::node_element && localName(d) == "device") self(self, d, depth + 1);
  };
  visit(visit, child(root, "device"), 0);

  std::vector<upnpService> out;
  for (auto& f : found)
    if (f) out.push_back(std::move(*f));
  if (out.empty()) return base::failf("the router has no port mapping service");
  return out;
}

std::map<std::string, std::string> xmlValues(std::string_view body) {
  std::map<std::string, std::string> out;
  pugi::xml_document doc;
  if (!load(doc, body, nullptr)) return out;
  // Elements in the order of their end tags, without recursion: a deep
  // document must not exhaust the stack.
  auto visit = [&](const pugi::xml_node& n) {
    if (n.type() != pugi::node_element) return;
    std::string v(trim(textOf(n)));
    if (!v.empty()) out[std::string(localName(n))] = std::move(v);
  };
  pugi::xml_node n = doc.first_child();
  while (n) {
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    for (;;) {
      visit(n);
      if (n.next_sibling()) {
        n = n.next_sibling();
        break;
      }
      n = n.parent();
      if (!n || n == doc) return out;
    }
  }
  return out;
}

std::string soapBody(std::string_view service, std::string_view action,
                     const std::vector<std::pair<std::string, std::string>>& args) {
  std::string s = "<?xml version=\"1.0\"?>\r\n";
  s += "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  s += fmt::format("<u:{} xmlns:u=\"", action);
  escapeText(s, service);
  s += "\">";
  for (const auto& [k, v] : args) {
    s += fmt::format("<{}>", k);
    escapeText(s, v);
    s += fmt::format("</{}>", k);
  }
  s += fmt::format("</u:{}></s:Body></s:Envelope>\r\n", action);
  return s;
}

}  // namespace vintrel::portmapper
