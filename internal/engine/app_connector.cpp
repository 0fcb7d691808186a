#include "engine/app_connector.h"

#include <algorithm>

#include <fmt/format.h>

namespace vintrel::engine {

connectorTimes appConnectorTimes;

namespace {

bool sameApps(const std::vector<client::AppConnector>& a, const std::vector<client::AppConnector>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].id != b[i].id || a[i].domains != b[i].domains) return false;
  return true;
}

bool matchesAny(const std::vector<std::string>& domains, std::string_view name) {
  for (const auto& d : domains)
    if (matchDomain(d, name)) return true;
  return false;
}

std::vector<netip::Addr> parsed(const std::vector<std::string>& texts) {
  std::vector<netip::Addr> out;
  out.reserve(texts.size());
  for (const auto& t : texts)
    if (auto a = netip::Addr::parse(t)) out.push_back(*a);
  return out;
}

void sortUnique(std::vector<netip::Addr>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

bool matchDomain(std::string_view pattern, std::string_view name) {
  if (pattern.size() >= 2 && pattern.starts_with("*.")) {
    auto suffix = pattern.substr(2);
    if (name == suffix) return true;
    return name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
  }
  return pattern == name;
}

bool validAppAddr(const netip::Addr& a) {
  if (!a.is4()) return false;
  auto b = a.as4();
  if (a == netip::Addr::v4(0, 0, 0, 0) || a == netip::Addr::v4(255, 255, 255, 255)) return false;
  if (b[0] == 127) return false;                              // loopback
  if (b[0] == 169 && b[1] == 254) return false;               // link-local
  if (b[0] >= 224 && b[0] <= 239) return false;               // multicast
  if (b[0] == 10) return false;                               // private
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return false;       // private
  if (b[0] == 192 && b[1] == 168) return false;               // private
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return false;       // the network's own range
  return true;
}

connector::connector(std::string iface, base::Logger logf, std::shared_ptr<base::Signal> notify, appForwarding fwd,
                     base::Clock* clock, connectorTimes times)
    : iface_(std::move(iface)),
      logf_(logf),
      notify_(std::move(notify)),
      fwd_(std::move(fwd)),
      clock_(clock),
      times_(times) {}

connector::~connector() { close(); }

void connector::set(const std::vector<client::AppConnector>& apps) {
  {
    std::lock_guard l(mu_);
    if (sameApps(apps, apps_)) return;
    apps_ = apps;
    if (!apps.empty()) {
      if (learned_) {
        for (auto it = learned_->begin(); it != learned_->end();) {
          auto app = std::find_if(apps.begin(), apps.end(), [&](const client::AppConnector& a) { return a.id == it->first; });
          if (app == apps.end()) {
            it = learned_->erase(it);
            continue;
          }
          std::erase_if(it->second, [&](const auto& kv) { return !matchesAny(app->domains, kv.first); });
          ++it;
        }
      }
      if (!running_) {
        auto [ctx, cancel] = base::withCancel(base::Context::background());
        stop_ = cancel;
        running_ = true;
        generation_++;
        task_ = std::jthread([this, ctx = ctx] { run(ctx); });
        logf_("app connector: forwarding traffic for {} app(s)", apps.size());
      }
      kick_.notify();
      return;
    }
  }
  stop();
}

void connector::close() { stop(); }

void connector::stop() {
  std::jthread task;
  bool wasRunning = false;
  {
    std::lock_guard l(mu_);
    if (running_) {
      stop_();
      stop_ = {};
      running_ = false;
      wasRunning = true;
      task = std::move(task_);
    }
    addrs_.reset();
    learned_.reset();
    dirty_ = false;
  }
  if (!wasRunning) return;
  // The task sees its context end at its next step; a pass already in the
  // forwarding side finishes first, so the empty set below comes last.
  task = {};
  std::lock_guard f(fwdMu_);
  if (fwd_.stop)
    fwd_.stop();
  else if (fwd_.enable)
    (void)fwd_.enable(iface_, {});
  {
    std::lock_guard l(mu_);
    forwarding_.clear();
  }
  logf_("app connector: stopped");
}

void connector::run(base::Context ctx) {
  auto next = clock_->monotonic() + times_.resolveEvery;
  for (;;) {
    resolve(ctx);
    auto wait = std::max<base::Duration>(next - clock_->monotonic(), base::Duration::zero());
    auto r = kick_.waitFor(ctx, *clock_, wait);
    if (r == base::WaitResult::Canceled || ctx.done()) return;
    if (r == base::WaitResult::Timeout) {
      next += times_.resolveEvery;
      // A clock that jumped (suspend, tests) doesn't make passes run back
      // to back.
      if (next <= clock_->monotonic()) next = clock_->monotonic() + times_.resolveEvery;
    }
  }
}

base::Result<std::vector<std::string>> connector::lookup(const base::Context& ctx, const std::string& name) {
  auto [lctx, cancel] = base::withTimeout(ctx, kAppLookupTimeout);
  base::ScopedCancel sc(cancel);
  if (!lookupHost) return base::failf("lookup {}: no nameservers to ask", name);
  VASSIGN(auto addrs, lookupHost(lctx, name));
  std::vector<std::string> texts;
  for (const auto& a : addrs) {
    auto plain = a.unmap();
    if (validAppAddr(plain)) texts.push_back(plain.string());
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

void connector::resolve(const base::Context& ctx) {
  std::vector<client::AppConnector> apps;
  {
    std::lock_guard l(mu_);
    apps = apps_;
  }
  results fresh;
  for (const auto& app : apps) {
    auto& table = fresh[app.id];
    table.clear();
    for (const auto& d : app.domains) {
      std::string name = d.size() >= 2 && d.starts_with("*.") ? d.substr(2) : d;
      auto r = lookup(ctx, name);
      if (ctx.done()) return;
      if (!r) {
        logf_("app connector: resolve {}: {}", name, r.error());
        continue;
      }
      table[name] = std::move(*r);
    }
  }

  std::lock_guard f(fwdMu_);
  std::vector<netip::Addr> allowed;
  bool differs;
  {
    std::lock_guard l(mu_);
    if (ctx.done()) return;
    auto now = clock_->monotonic();
    if (learned_) {
      for (auto& [id, names] : *learned_) {
        size_t before = names.size();
        std::erase_if(names, [&](const auto& kv) { return now - kv.second.at > times_.learnedFor; });
        if (names.size() != before) dirty_ = true;
      }
    }
    allowed = allowedLocked(fresh);
    differs = allowed != forwarding_;
  }
  base::Status ok;
  if (differs) ok = fwd_.enable ? fwd_.enable(iface_, allowed) : base::Status{};
  std::lock_guard l(mu_);
  if (ctx.done()) return;
  if (!ok) {
    logf_("app connector: {}", ok.error());
    return;
  }
  if (differs) forwarding_ = std::move(allowed);
  if (!addrs_ || *addrs_ != fresh) {
    addrs_ = std::move(fresh);
    dirty_ = true;
  }
  if (dirty_) notifyLocked();
}

std::optional<std::vector<netip::Addr>> connector::learn(const base::Context& ctx, const std::string& name) {
  std::vector<std::string> ids;
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    if (!running_) return std::nullopt;
    for (const auto& app : apps_)
      if (matchesAny(app.domains, name) && std::find(ids.begin(), ids.end(), app.id) == ids.end())
        ids.push_back(app.id);
    gen = generation_;
  }
  if (ids.empty()) return std::nullopt;

  auto texts = lookup(ctx, name);
  if (!texts) return std::vector<netip::Addr>{};
  auto addrs = parsed(*texts);

  std::lock_guard f(fwdMu_);
  std::unique_lock l(mu_);
  // Stopped meanwhile: the name is answered but neither allowed nor kept.
  if (!running_ || generation_ != gen) return addrs;
  if (!learned_) learned_.emplace();
  std::vector<netip::Addr> fresh;
  for (const auto& a : addrs)
    if (!std::binary_search(forwarding_.begin(), forwarding_.end(), a)) fresh.push_back(a);
  if (!fresh.empty()) {
    auto merged = forwarding_;
    merged.insert(merged.end(), fresh.begin(), fresh.end());
    sortUnique(merged);
    l.unlock();
    base::Status ok = fwd_.add ? fwd_.add(fresh) : base::Status{};
    if (!ok && fwd_.enable) ok = fwd_.enable(iface_, merged);
    l.lock();
    if (!running_ || generation_ != gen) return addrs;
    if (!ok) {
      logf_("app connector: allow {}: {}", name, ok.error());
      return addrs;
    }
    forwarding_ = std::move(merged);
  }
  auto now = clock_->monotonic();
  for (const auto& id : ids) {
    // An app the map dropped meanwhile keeps no names.
    if (std::none_of(apps_.begin(), apps_.end(), [&](const client::AppConnector& a) { return a.id == id; })) continue;
    auto& names = (*learned_)[id];
    auto it = names.find(name);
    if (it == names.end() || it->second.addrs != *texts) dirty_ = true;
    names[name] = learnedName{*texts, now};
    if (names.size() > kAppMaxLearned) {
      auto oldest = std::min_element(names.begin(), names.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      names.erase(oldest);
    }
  }
  if (dirty_) notifyLocked();
  return addrs;
}

bool connector::claims(std::string_view name) {
  std::lock_guard l(mu_);
  if (!running_) return false;
  for (const auto& app : apps_)
    if (matchesAny(app.domains, name)) return true;
  return false;
}

std::optional<client::AppAddrs> connector::report() {
  std::lock_guard l(mu_);
  if (!addrs_) return std::nullopt;
  auto now = clock_->monotonic();
  if (!dirty_ && reportedAt_ && now - *reportedAt_ < kAppReportEvery) return std::nullopt;
  dirty_ = false;
  reportedAt_ = now;

  auto entry = [](const std::vector<std::string>& texts) -> std::optional<std::vector<std::string>> {
    if (texts.empty()) return std::nullopt;
    return texts;
  };
  client::AppAddrs out;
  for (const auto& [id, names] : *addrs_) {
    auto& app = out[id];
    size_t sum = 0;
    for (const auto& [name, texts] : names) {
      app[name] = entry(texts);
      sum += texts.size();
    }
    if (!learned_) continue;
    auto lt = learned_->find(id);
    if (lt == learned_->end()) continue;
    std::vector<const std::pair<const std::string, learnedName>*> newest;
    for (const auto& kv : lt->second) newest.push_back(&kv);
    std::stable_sort(newest.begin(), newest.end(), [](auto* a, auto* b) { return a->second.at > b->second.at; });
    for (const auto* kv : newest) {
      if (app.count(kv->first)) continue;
      if (sum + kv->second.addrs.size() > kAppReportAddrs) continue;
      app[kv->first] = entry(kv->second.addrs);
      sum += kv->second.addrs.size();
    }
  }
  return out;
}

bool connector::changed() {
  std::lock_guard l(mu_);
  return dirty_;
}

std::vector<netip::Addr> connector::allowedLocked(const results& fresh) const {
  std::vector<netip::Addr> out;
  for (const auto& [id, names] : fresh)
    for (const auto& [name, texts] : names)
      for (const auto& a : parsed(texts)) out.push_back(a);
  if (learned_)
    for (const auto& [id, names] : *learned_)
      for (const auto& [name, ln] : names)
        for (const auto& a : parsed(ln.addrs)) out.push_back(a);
  sortUnique(out);
  return out;
}

void connector::notifyLocked() {
  if (notify_) notify_->notify();
}

}  // namespace vintrel::engine
