// Even shares of a bounded number of places among the sources holding them.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

namespace vintrel::base {

// With every place taken, whose place a newcomer of `source` takes: the
// source holding the most, when it holds at least two more than `source`
// (the newcomer pushes out that one's oldest). So sources that crowd in
// together end up sharing evenly, and none is pushed below another's share.
// held: the places each source holds now.
inline std::optional<std::string> overShare(const std::map<std::string, size_t>& held, const std::string& source) {
  const std::pair<const std::string, size_t>* most = nullptr;
  for (const auto& e : held)
    if (!most || e.second > most->second) most = &e;
  auto own = held.find(source);
  if (!most || most->second < (own == held.end() ? 0 : own->second) + 2) return std::nullopt;
  return most->first;
}

}  // namespace vintrel::base
