// Names as the resolver keeps and compares them. The resolver form of a name
// is trimmed, lower case and ends with exactly one "." ("." for the empty
// text). Names taken from the wire are in presentation form, where a "."
// inside a label is written "\.", so every comparison here goes by label
// boundaries, never by bytes alone.
#pragma once

#include <string>
#include <string_view>

namespace vintrel::dns {

inline constexpr size_t kMaxName = 253;
// The second bytes of the mesh's 100.64.0.0/10: its reverse zones are
// "64.100.in-addr.arpa." to "127.100.in-addr.arpa.", served by the resolver.
inline constexpr int kMeshReverseFirst = 64;
inline constexpr int kMeshReverseLast = 127;

std::string fqdn(std::string_view name);

// Whether name (resolver form) is suffix or lies under it, on a label
// boundary: "a.b.example." is under "example." and "b.example.", never
// under "xample.".
bool under(std::string_view name, std::string_view suffix);

// How many labels a name in resolver form has ("." has none).
int labelCount(std::string_view name);

// Calls fn with every suffix of name that starts at a label, longest first
// (the name itself, then without its first label, ...), down to the last
// label. fn returns true to stop.
template <class Fn>
void eachSuffix(std::string_view name, Fn&& fn) {
  size_t i = 0;
  while (i < name.size()) {
    if (fn(name.substr(i))) return;
    // Skip to the next label; "\." and "\\" don't end one.
    size_t j = i;
    while (j < name.size() && name[j] != '.') j += name[j] == '\\' ? 2 : 1;
    i = j + 1;
  }
}

// The name check of the OS layer and the app tables: 1 to 253 characters,
// each a lower-case ASCII letter, a digit, "-" or ".".
bool validName(std::string_view name);

// A host name label: 1 to 63 letters, digits or "-", not starting or ending
// with "-".
bool validLabel(std::string_view label);

// A domain: dot-separated valid labels, 253 characters at most; one
// trailing "." is allowed. Case is not examined.
bool validDomain(std::string_view domain);

}  // namespace vintrel::dns
