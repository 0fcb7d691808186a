// The records of local agent jobs as the local API carries them: what an
// agent on this computer asks for, the answer, and a request waiting for a
// person's decision.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agentjob/job.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "localapi/records.h"

namespace vintrel::daemon {

// Body of POST agent/job. reason and agent left out when empty.
struct LocalJobRequest {
  std::string machine;
  agentjob::Job job;
  std::string reason;
  std::string agent;
  // The local user the service traced the caller's connection to; never
  // taken from the body.
  std::optional<uint32_t> uid;

  base::json::Value toJSON() const;
  // Strict: a member of the wrong type is an error (null reads as empty).
  static base::Result<LocalJobRequest> decode(const base::json::Value& v);
};

// Answer of POST agent/job. denied left out when empty.
struct LocalJobResponse {
  std::string machine;
  std::string denied;
  agentjob::Result result;

  base::json::Value toJSON() const;
  static LocalJobResponse fromJSON(const base::json::Value& v);
  bool operator==(const LocalJobResponse&) const = default;
};

// A request waiting for a decision, as the local API carries it.
using AgentRequest = localapi::AgentRequest;

}  // namespace vintrel::daemon
