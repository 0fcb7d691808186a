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

#include "devserver/approvers.h"
#include "devserver/coord.h"

namespace vintrel::devserver {

class AgentJobs {
 public:
  AgentJobs(Coordinator& coord, Approvers& approvers) : coord_(coord), approvers_(approvers) {}

  // Control API.
  Reply createJob(const Json& spec);  // {machine, kind, command?, path?, content?, timeoutSeconds?} -> {id}
  Reply list() const;
  Reply show(const std::string& id) const;
  // {allow, by?, on?}; allowing is refused while only approver computers may.
  Reply decide(const std::string& id, const Json& body);

  // The node's calls; machine is the caller's view.
  Reply request(const Json& machine, const Json& body);
  Reply get(const Json& machine, const std::string& id);
  // Allowing takes the decider's approver signature over
  // "<id>|allow|<challenge>".
  Reply decision(const Json& machine, const std::string& id, const Json& body);
  Reply cancel(const Json& machine, const std::string& id, const Json& body);
  Reply fetch(const Json& machine, const std::string& id, const std::string& from);
  Reply report(const Json& machine, const std::string& id, const Json& body);

 private:
  struct Request {
    Json job;  // id, kind, command, path, content, timeoutSeconds
    std::string targetId, targetName, askerId, askerName, askerAddr, user;
    std::string reason, agent, state, decidedBy, decidedOn, createdAt, cancelled;
    std::string challenge;  // what an allowing signature covers
    std::optional<int64_t> uid;
    bool local = false;
    int fetches = 0;
    std::optional<Json> result;
    std::vector<std::string> askedOf;  // machines it is announced to
  };
  Json view(const std::string& id, const Request& r, bool withChallenge) const;
  void settle(const std::string& id, Request& r);

  Coordinator& coord_;
  Approvers& approvers_;
  mutable std::mutex mu_;
  std::map<std::string, Request> requests_;
};

}  // namespace vintrel::devserver
