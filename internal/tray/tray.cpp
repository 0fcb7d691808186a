#include "tray/tray.h"

namespace vintrel::tray {

namespace json = base::json;
using json::Value;

int32_t numberItems(std::vector<Item>& items, int32_t next) {
  for (Item& i : items) {
    i.id = next++;
    next = numberItems(i.children, next);
  }
  return next;
}

namespace {

void collectActions(const std::vector<Item>& items, std::map<int32_t, Action>& out) {
  for (const Item& i : items) {
    if (i.action.kind != ActionKind::None) out[i.id] = i.action;
    collectActions(i.children, out);
  }
}

}  // namespace

Tray::Tray(TrayOptions o) : o_(std::move(o)) {
  if (!o_.clock) o_.clock = &base::systemClock();
}

Tray::~Tray() { tasks_.close(); }

View Tray::poll() const {
  View v;
  Value answer;
  if (auto r = o_.call(localapi::kStatus.method, localapi::kStatus.path, std::nullopt, &answer); !r) {
    v.err = r.error();
  } else {
    v.snap = Snapshot::fromJSON(answer);
  }
  return v;
}

void Tray::run(const base::Context& ctx) {
  firstRunPending_ = o_.justInstalled && o_.justInstalled();
  auto next = o_.clock->monotonic();
  while (!ctx.done()) {
    View v = poll();
    if (ctx.done()) return;
    o_.post([this, v = std::move(v)] { onView(v); });
    // The next tick after now: a poll that took longer than a period
    // doesn't leave a row of ticks to catch up with.
    auto now = o_.clock->monotonic();
    while (next <= now) next += kPollPeriod;
    if (!o_.clock->sleep(ctx, next - now)) return;
  }
}

void Tray::onView(const View& v) {
  if (firstRunPending_ && !v.err && !v.snap.backendState.empty()) {
    firstRunPending_ = false;
    if (o_.markInstallSeen) o_.markInstallSeen();
    // A new install opens the login page once, when the node has none.
    if (v.snap.backendState == "NeedsLogin") tasks_.spawn([this] { login(); });
  }
  std::string key = v.key();
  if (keySet_ && key == lastKey_) return;
  if (o_.ui->menuOpen()) return;
  RenderEnv env{o_.appTarget ? o_.appTarget() : std::string(), o_.dashboardURL};
  Menu m = render(v, env);
  nextId_ = numberItems(m.items, nextId_);
  std::map<int32_t, Action> actions;
  collectActions(m.items, actions);
  actions_ = std::move(actions);
  ++generation_;
  o_.ui->show(m);
  lastKey_ = std::move(key);
  keySet_ = true;
}

void Tray::onClick(int32_t id) {
  auto it = actions_.find(id);
  if (it == actions_.end()) return;
  start(it->second);
}

void Tray::start(const Action& a) {
  switch (a.kind) {
    case ActionKind::None:
      return;
    case ActionKind::Quit:
      o_.ui->quit();
      return;
    case ActionKind::Copy:
      o_.ui->copyText(a.text);
      return;
    case ActionKind::OpenApp:
      tasks_.spawn([this, t = a.text] { o_.openApp(t); });
      return;
    case ActionKind::OpenURL:
      tasks_.spawn([this, u = a.text] { o_.openURL(u); });
      return;
    case ActionKind::Login:
      tasks_.spawn([this] { login(); });
      return;
    case ActionKind::Call:
      tasks_.spawn([this, a] {
        if (auto r = o_.call(a.method, a.path, a.body, nullptr); !r) logError(r.error());
      });
      return;
  }
}

void Tray::login() {
  Value body = Value::object();
  body["serverUrl"] = "";
  Value answer;
  if (auto r = o_.call(localapi::kLogin.method, localapi::kLogin.path, body, &answer); !r) {
    logError(r.error());
    return;
  }
  o_.openURL(json::stringOr(answer, "authUrl"));
}

void Tray::logError(const base::Error& e) const {
  if (o_.logf) o_.logf("vintrel-tray: " + e.message());
}

}  // namespace vintrel::tray
