// "agents": shows or switches whether AI agents may work on this machine,
// and lists the agent requests waiting for a person. Always through the
// service; allowing happens in the app or the dashboard, never here.
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/mcp.h"
#include "cmd/vintrel/share.h"

namespace vintrel::cli {

namespace {

std::string kindWord(const std::string& kind) {
  if (kind == "run") return "run";
  if (kind == "read") return "read";
  if (kind == "write") return "change";
  if (kind == "info") return "look at";
  return "";
}

base::Status showAgents() {
  VASSIGN(bool off, localClient().AgentsOff());
  if (off) {
    outf("AI agents are off on this machine: they can't run commands or touch files here.\n");
    return {};
  }
  outf("AI agents may work on this machine, as your workspace allows (Settings → AI agents in the dashboard).\n");
  outf("Turn them off here with `{} agents off`.\n", client::programName);
  return {};
}

}  // namespace

std::string indent(std::string_view text, std::string_view prefix) {
  std::string t(text);
  if (t.size() > 2000) t = t.substr(0, 2000) + "\n…";
  while (!t.empty() && t.back() == '\n') t.pop_back();
  std::string out(prefix);
  for (char c : t) {
    out += c;
    if (c == '\n') out += prefix;
  }
  return out;
}

base::Status agentRequests() {
  VASSIGN(auto list, localClient().AgentRequests());
  if (list.empty()) {
    outf("No agent is waiting for you.\n");
    return {};
  }
  bool decidable = false;
  for (const auto& r : list) {
    std::string agent = printable(r.agent), machine = printable(r.machine);
    if (r.canDecide) {
      std::string origin =
          r.dashboard ? "(through the dashboard, for " + printable(r.requester) + ")" : "on " + printable(r.from);
      outf("{}  {} {} wants to {} on {}\n", r.id, agent, origin, kindWord(r.kind), machine);
      decidable = true;
    } else {
      outf("{}  {} on this computer wants to {} on {} (an owner or admin allows it in the dashboard)\n", r.id, agent,
           kindWord(r.kind), machine);
    }
    if (!r.reason.empty()) outf("    why: {}\n", printable(r.reason));
    if (!r.command.empty()) outf("    command: {}\n", printable(r.command));
    if (!r.path.empty()) outf("    file: {}\n", printable(r.path));
    if (!r.content.empty()) outf("    new contents:\n{}\n", indent(printable(r.content), "      "));
  }
  if (decidable)
    outf("\nAllow or deny them in the Velmora app on this computer (with the authenticator), or in the "
         "dashboard.\n");
  return {};
}

base::Status agentsCmd(const Args& args) {
  auto usage = [] {
    return base::fail(usageError(fmt::format("usage: {} agents [on | off | requests]", client::programName)));
  };
  if (args.size() > 2) return usage();
  if (args.empty()) return showAgents();
  const std::string& word = args[0];
  if (word == "on" || word == "off") {
    if (args.size() != 1) return usage();
    VTRY(localClient().SetAgentsOff(word == "off"));
    return showAgents();
  }
  if (word == "requests") return agentRequests();
  if (word == "allow" || word == "deny")
    return base::failf("allow or deny it in the Velmora app (with the authenticator) or in the dashboard");
  return usage();
}

}  // namespace vintrel::cli
