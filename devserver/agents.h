// Agent jobs of the development server. A job asked from the dashboard
// (control API) is handed to its machine through "agent-job:<id>"; a job
// that an agent on one of the owner's machines asks for is a request that
// waits for a decision (control API, or another machine of the same user
// that it is announced to as "agent-ask:<id>") unless it only looks. Jobs
// are handed out to their machine only, once approved, and once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "devserver/coord.h"

namespace vintrel::devserver {

class AgentJobs {
 public:
  explicit AgentJobs(Coordinator& coord) : coord_(coord) {}

  // Control API.
  Reply createJob(const Json& spec);  // {machine, kind, command?, path?, content?, timeoutSeconds?} -> {id}
  Reply list() const;
  Reply show(const std::string& id) const;
  Reply decide(const std::string& id, const Json& body);  // {allow, by?, on?}

  // The node's calls; machine is the caller's view.
  Reply request(const Json& machine, const Json& body);
  Reply get(const Json& machine, const std::string& id);
  Reply decision(const Json& machine, const std::string& id, const Json& body);
  Reply cancel(const Json& machine, const std::string& id, const Json& body);
  Reply fetch(const Json& machine, const std::string& id, const std::string& from);
  Reply report(const Json& machine, const std::string& id, const Json& body);

 private:
  struct Request {
    Json job;  // id, kind, command, path, content, timeoutSeconds
    std::string targetId, targetName, askerId, askerName, askerAddr, user;
    std::string reason, agent, state, decidedBy, decidedOn, createdAt, cancelled;
    std::optional<int64_t> uid;
    bool local = false;
    int fetches = 0;
    std::optional<Json> result;
    std::vector<std::string> askedOf;  // machines it is announced to
  };
  Json view(const std::string& id, const Request& r, bool withChallenge) const;
  void settle(const std::string& id, Request& r);

  Coordinator& coord_;
  mutable std::mutex mu_;
  std::map<std::string, Request> requests_;
};

}  // namespace vintrel::devserver
