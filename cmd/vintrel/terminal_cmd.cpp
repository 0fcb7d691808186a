// "terminal": shows or switches whether people of the workspace may open
// recorded shells on this machine from the dashboard.
#include "base/json.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"

namespace vintrel::cli {

base::Status terminalCmd(const Args& args) {
  const std::string& prog = client::programName;
  auto usage = [&] { return base::fail(usageError(fmt::format("usage: {} terminal [on | off]", prog))); };
  if (args.size() > 1) return usage();
  std::string word = args.empty() ? "status" : args[0];
  if (word == "on" || word == "off") {
    base::json::Value body = base::json::Value::object();
    body["on"] = word == "on";
    VTRY(localClient().doAsRootIfCan(localapi::kTerminalSet, body, nullptr));
  } else if (word != "status") {
    return usage();
  }
  VASSIGN(bool on, localClient().TerminalOn());
  if (on) {
    writeOut(
        "Terminal sessions are on: people your workspace allows can open a shell on this machine from the dashboard, "
        "as root.\n");
    outf("Every session is recorded. Turn them off here with `{} terminal off`.\n", prog);
  } else {
    writeOut("Terminal sessions are off on this machine: nobody can open a shell here from the dashboard.\n");
    outf("Turn them on with `{} terminal on` (as an administrator).\n", prog);
  }
  return {};
}

}  // namespace vintrel::cli
