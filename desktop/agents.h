// AI agents: whether they may ask this computer, and the notice of a new
// request that waits for this user.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/app.h"

namespace vintrel::desktop {

class AgentsFeature final : public Feature {
 public:
  explicit AgentsFeature(App& app);

  void sync(const std::optional<Snapshot>& snap) override;

  // -- bound methods --
  base::Result<bool> AgentsAllowed();
  base::Result<bool> SetAgentsAllowed(bool on);

 private:
  App& app_;
  std::mutex seenMu_;  // guards seen_
  std::set<std::string> seen_;
};

// The notification for the newest agent request: title and body.
std::pair<std::string, std::string> agentNotice(const AgentRequest& r);
// "look at", "run a command on", ... for an agent request's kind.
std::string agentVerb(std::string_view kind);

}  // namespace vintrel::desktop
