#include "devserver/terminal_relay.h"

#include "base/json.h"

namespace vintrel::devserver {

struct TerminalRelay::session {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<http::Stream> node, viewer;
  bool ended = false;
};

void TerminalRelay::serve(http::ServerRequest& req, http::ServerResponse& res, const std::string& id, bool node) {
  if (!req.headers.hasToken("Connection", "upgrade") || req.headers.get("Upgrade") != kTerminalUpgrade) {
    res.json(400, base::json::compact(base::json::Value{{"error", "want Upgrade: velmora-terminal"}}) + "\n");
    return;
  }
  std::shared_ptr<session> s;
  {
    std::lock_guard l(mu_);
    auto& slot = sessions_[id];
    if (!slot) slot = std::make_shared<session>();
    s = slot;
    std::lock_guard sl(s->mu);
    if (s->ended || (node ? s->node : s->viewer)) {
      res.json(409, base::json::compact(base::json::Value{{"error", "this side of the session is taken"}}) + "\n");
      return;
    }
  }
  res.upgrade(kTerminalUpgrade, [this, s, node, id](std::unique_ptr<http::Stream> raw) {
    std::shared_ptr<http::Stream> mine = std::move(raw);
    relay(s, mine, node);
    bool gone = false;
    {
      std::lock_guard l(mu_);
      if (auto it = sessions_.find(id); it != sessions_.end() && it->second == s) {
        std::lock_guard sl(s->mu);
        gone = s->ended;
        if (gone) sessions_.erase(it);
      }
    }
    if (gone && ended_) ended_(id);
  });
}

void TerminalRelay::relay(std::shared_ptr<session> s, std::shared_ptr<http::Stream> mine, bool node) {
  std::shared_ptr<http::Stream> other;
  auto reg = stop_.onCancel([s] {
    std::lock_guard l(s->mu);
    s->ended = true;
    s->cv.notify_all();
  });
  {
    std::unique_lock l(s->mu);
    (node ? s->node : s->viewer) = mine;
    s->cv.notify_all();
    s->cv.wait_for(l, pairWait_, [&] { return s->ended || (s->node && s->viewer); });
    if (!s->ended && s->node && s->viewer) other = node ? s->viewer : s->node;
    if (!other) s->ended = true;
  }
  if (!other) {
    mine->close();
    return;
  }
  auto closeBoth = stop_.onCancel([mine, other] {
    mine->close();
    other->close();
  });
  char buf[16384];
  for (;;) {
    auto n = mine->read(buf, sizeof buf);
    if (!n || !other->write(buf, *n)) break;
  }
  {
    std::lock_guard l(s->mu);
    s->ended = true;
  }
  mine->close();
  other->close();
}

}  // namespace vintrel::devserver
