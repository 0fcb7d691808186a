// `vintrel mcp`: an MCP server (JSON-RPC 2.0, one message per line) on
// standard input and output for an AI agent app on this computer. Its five
// tools go through the node service's local API; the server keeps nothing
// but the agent's display name.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <vector>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "daemon/agent_records.h"
#include "daemon/snapshot.h"

namespace vintrel::cli {

// The longest line read, and the longest reply written.
inline constexpr size_t kMCPLineLimit = 4 << 20;
inline constexpr char kMCPProtocolVersion[] = "2025-06-18";

struct rpcError {
  int code = 0;
  std::string message;
};

struct toolResult {
  std::string text;
  bool isError = false;
};

class mcpServer {
 public:
  std::function<base::Result<daemon::Snapshot>()> status;
  std::function<base::Result<daemon::LocalJobResponse>(const daemon::LocalJobRequest&)> job;
  std::function<void(std::string_view)> out;

  // Reads messages until the end of input and answers each request on a
  // task of its own; returns after every answer was written. A line past
  // kMCPLineLimit ends it with an error.
  using reader = std::function<base::Result<size_t>(char* buf, size_t n)>;  // 0: end of input
  base::Status serve(const reader& read);
  // One request's answer: a result or an error.
  base::json::Value handle(const std::string& method, const std::string& params, std::optional<rpcError>& err);
  // Writes one reply line; rawId is the request's id as it came.
  void reply(const std::string& rawId, const base::json::Value* result, const std::optional<rpcError>& err);
  toolResult call(const std::string& name, const std::string& arguments);
  toolResult listMachines();
  std::string agent();

 private:
  std::mutex mu_;
  std::string agent_;
  std::condition_variable idle_;
  int inFlight_ = 0;
};

// The display name of an agent app from the name it gives.
std::string agentName(std::string_view clientName);
// The tool's answer for a job and the service's response.
base::json::Value localJobView(const agentjob::Job& job, const daemon::LocalJobResponse& r);
// The five tools, as tools/list gives them.
const base::json::Value& mcpTools();
// The id's JSON text as a reply carries it: compact, '<', '>' and '&'
// escaped, invalid UTF-8 replaced.
std::string replyId(std::string_view raw);

base::Status mcpCmd(const std::vector<std::string>& args);
base::Status agentsCmd(const std::vector<std::string>& args);
// The waiting requests, as `agents requests` prints them.
base::Status agentRequests();
// text indented by prefix: at most 2,000 bytes, line breaks at its end dropped.
std::string indent(std::string_view text, std::string_view prefix);

}  // namespace vintrel::cli
