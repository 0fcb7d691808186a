#include "remotehost/admission.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace vintrel::remotehost {

namespace {

constexpr std::string_view kRulesFeature = "remote-rules";
constexpr std::string_view kFromFeature = "remote-from:";
constexpr std::string_view kAskAlwaysFeature = "remote-ask-always";
constexpr std::string_view kLoopback = "127.0.0.1";

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

std::optional<std::string_view> hostOfHeader(std::string_view host) {
  std::string_view name = host, port;
  bool hasPort = false;
  auto isAny = [](std::string_view s, std::string_view allowed) {
    return std::ranges::all_of(s, [&](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || allowed.find(c) != std::string_view::npos;
    });
  };
  if (name.starts_with('[')) {
    auto end = name.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view rest = name.substr(end + 1);
    name = name.substr(1, end - 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    hasPort = !rest.empty();
    if (hasPort) port = rest.substr(1);
    if (!isAny(name, ":.")) return std::nullopt;
  } else {
    if (auto colon = name.find(':'); colon != std::string_view::npos) {
      hasPort = true;
      port = name.substr(colon + 1);
      name = name.substr(0, colon);
    }
    if (!isAny(name, "-._")) return std::nullopt;
  }
  if (hasPort) {
    if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535)
      return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  return name;
}

bool hostIsOwn(std::string_view host, const std::vector<std::string>& ownNames) {
  auto name = hostOfHeader(host);
  if (!name) return false;
  auto bare = [](std::string_view n) {
    std::string out = lower(n);
    if (out.ends_with('.')) out.pop_back();
    return out;
  };
  std::string want = bare(*name);
  if (want.empty()) return false;
  for (const auto& n : ownNames)
    if (bare(n) == want) return true;
  return false;
}

bool originAllowed(std::string_view origin, std::string_view host, std::string_view appOrigin,
                   const std::vector<std::string>& ownNames) {
  auto sep = origin.find("://");
  if (origin.empty() || sep == std::string_view::npos || sep == 0) return false;
  std::string scheme = lower(origin.substr(0, sep));
  std::string_view authority = origin.substr(sep + 3);
  // An origin is scheme and authority alone: no path, user or query.
  if (authority.empty() || authority.find_first_of("/?#@ ") != std::string_view::npos) return false;
  std::string whole = scheme + "://" + lower(authority);
  if (!appOrigin.empty() && whole == lower(appOrigin)) return true;
  return (scheme == "http" || scheme == "https") && !host.empty() && lower(authority) == lower(host) &&
         hostIsOwn(host, ownNames);
}

bool viewerIsSelf(std::string_view viewerIP, std::string_view hostAddr) {
  if (viewerIP == kLoopback) return true;
  return !viewerIP.empty() && hostAddr.size() > viewerIP.size() && hostAddr.starts_with(viewerIP) &&
         hostAddr[viewerIP.size()] == ':';
}

std::string accessRefusal(std::string_view viewerIP, std::string_view viewerName, bool self, const featureFn& has) {
  if (self) return "";
  if (!has(kRulesFeature) || has(fmt::format("{}{}", kFromFeature, viewerIP))) return "";
  return fmt::format("your workspace's access rules don't let {} control this computer", viewerName);
}

bool acceptsAutomatically(bool self, const std::string& fqdn, const std::vector<std::string>& allowed,
                          const featureFn& has) {
  if (self || fqdn.empty() || has(kAskAlwaysFeature)) return false;
  return std::find(allowed.begin(), allowed.end(), fqdn) != allowed.end();
}

std::string randomID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no randomness: nothing here can be safe
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

bool gate::enter(const std::string& id, const std::string& machine, bool automatic) {
  std::lock_guard l(mu_);
  if (!sess_.empty()) return false;
  if (!automatic && !machine.empty()) {
    auto h = held_.find(machine);
    if (h != held_.end() && clock_.monotonic() < h->second.until) return false;
  }
  for (const auto& [other, a] : pending_) {
    if (!machine.empty() && a->machine == machine) return false;
    if (!automatic && !a->automatic) return false;
  }
  auto a = std::make_shared<answer>();
  a->machine = machine;
  a->automatic = automatic;
  pending_[id] = std::move(a);
  return true;
}

void gate::decide(const std::string& id, bool allow) {
  base::CancelFn wake;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second->has) return;
    it->second->has = true;
    it->second->allow = allow;
    wake = it->second->wake;
  }
  if (wake) wake();
}

bool gate::await(const std::string& id, bool automatic, const base::Context& gone, base::Clock& clock,
                 base::Duration wait, const std::function<bool()>& admit) {
  auto [c, cancel] = base::withCancel(gone);
  base::ScopedCancel release(cancel);
  bool answered = automatic;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    it->second->wake = cancel;
    answered = answered || it->second->has || !sess_.empty();
  }
  if (!answered) clock.sleep(c, wait);
  std::vector<base::CancelFn> others;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    bool allowed = automatic || (it->second->has && it->second->allow);
    std::string machine = it->second->machine;
    pending_.erase(it);
    // Declined, unanswered or withdrawn; not when another session simply
    // came first.
    if (!allowed && !machine.empty() && sess_.empty()) holdBackLocked(machine);
    if (!allowed || !sess_.empty() || gone.done() || (admit && !admit())) return false;
    held_.erase(machine);
    sess_ = id;
    // The others can't be let in now: their wait ends as not accepted.
    for (const auto& [other, a] : pending_)
      if (a->wake) others.push_back(a->wake);
  }
  for (auto& wake : others) wake();
  return true;
}

void gate::holdBackLocked(const std::string& machine) {
  auto now = clock_.monotonic();
  // Machines quiet for long start afresh, so the map holds only the
  // recent ones.
  std::erase_if(held_, [&](const auto& e) { return now - e.second.until >= kHoldMost; });
  auto& h = held_[machine];
  h.until = now + h.next;
  h.next = std::min<base::Duration>(h.next * 2, kHoldMost);
}

base::Duration gate::heldBack(const std::string& machine) {
  std::lock_guard l(mu_);
  auto h = held_.find(machine);
  if (h == held_.end()) return base::Duration::zero();
  return std::max<base::Duration>(base::Duration::zero(), h->second.until - clock_.monotonic());
}

void gate::finish(const std::string& id) {
  std::lock_guard l(mu_);
  if (sess_ == id) sess_.clear();
}

void gate::leave(const std::string& id) {
  std::lock_guard l(mu_);
  pending_.erase(id);
}

std::string gate::current() {
  std::lock_guard l(mu_);
  return sess_;
}

size_t gate::waiting() {
  std::lock_guard l(mu_);
  return pending_.size();
}

}  // namespace vintrel::remotehost
