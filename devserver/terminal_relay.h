// The development server's side of remote terminal sessions: a node dials
// GET /machine/terminal/{id} with its node token and the upgrade
// "velmora-terminal"; a test (standing in for the dashboard) dials
// GET /control/terminal/{id} the same way with the control token. Once both
// sides of an id are there, the bytes of each go to the other unchanged;
// when one side ends, so does the other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "http/server.h"

namespace vintrel::devserver {

inline constexpr char kTerminalUpgrade[] = "velmora-terminal";

class TerminalRelay {
 public:
  explicit TerminalRelay(base::Context stop, std::chrono::seconds pairWait = std::chrono::seconds(60))
      : stop_(std::move(stop)), pairWait_(pairWait) {}

  // Answers the upgrade and joins the connection to its session's other
  // side. node: the machine's side, else the dashboard's.
  void serve(http::ServerRequest& req, http::ServerResponse& res, const std::string& id, bool node);
  // Called with a session's id once both of its sides are done (or the
  // one that came waited in vain). Set before serving.
  void onEnded(std::function<void(const std::string&)> fn) { ended_ = std::move(fn); }

 private:
  struct session;
  void relay(std::shared_ptr<session> s, std::shared_ptr<http::Stream> mine, bool node);

  base::Context stop_;
  std::chrono::seconds pairWait_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<session>> sessions_;
  std::function<void(const std::string&)> ended_;
};

}  // namespace vintrel::devserver
