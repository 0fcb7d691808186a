#include "dns/names.h"

#include "base/text.h"

namespace vintrel::dns {

std::string fqdn(std::string_view name) {
  name = base::trimSpace(name);
  std::string out(name);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (out.empty() || out.back() != '.') out += '.';
  return out;
}

namespace {

// Whether the byte at i is escaped: an odd run of backslashes before it.
bool escaped(std::string_view s, size_t i) {
  size_t n = 0;
  while (i > n && s[i - n - 1] == '\\') n++;
  return n % 2 == 1;
}

}  // namespace

bool under(std::string_view name, std::string_view suffix) {
  if (name == suffix) return true;
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  size_t dot = name.size() - suffix.size() - 1;
  return name[dot] == '.' && !escaped(name, dot);
}

int labelCount(std::string_view name) {
  int n = 0;
  eachSuffix(name, [&](std::string_view) {
    n++;
    return false;
  });
  return name == "." ? 0 : n;
}

bool validName(std::string_view name) {
  if (name.empty() || name.size() > kMaxName) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (char c : l)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool validDomain(std::string_view d) {
  if (d.ends_with('.')) d.remove_suffix(1);
  if (d.empty() || d.size() > kMaxName) return false;
  while (true) {
    size_t dot = d.find('.');
    if (!validLabel(d.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    d.remove_prefix(dot + 1);
  }
}

}  // namespace vintrel::dns
