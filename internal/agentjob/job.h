// The AI agent job and its result as the coordination server, the local
// API and peers exchange them.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace vintrel::agentjob {

// Keys in this order; all but id and kind left out when empty or zero.
struct Job {
  std::string id;
  std::string kind;
  std::string command;
  std::string path;
  std::string content;
  int64_t timeoutSeconds = 0;
  std::string from;

  // Adds the job's keys to obj, in order (records that extend a job start
  // with them).
  void addTo(base::json::Value& obj) const;
  base::json::Value toJSON() const;
  static Job fromJSON(const base::json::Value& v);
  bool operator==(const Job&) const = default;
};

// exitCode and durationMs always written; the rest left out when empty.
struct Result {
  int64_t exitCode = 0;
  std::string output;
  std::string errors;
  bool truncated = false;
  std::string error;
  int64_t durationMs = 0;

  base::json::Value toJSON() const;
  static Result fromJSON(const base::json::Value& v);
  bool operator==(const Result&) const = default;
};

}  // namespace vintrel::agentjob
