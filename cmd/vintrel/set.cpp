// "set": changes the routing preferences and shows them, through the
// service or straight in the state folder.
#include <fmt/format.h>

#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/routing.h"

namespace vintrel::cli {

base::Status setCmd(const Args& args) {
  base::FlagSet fs("set");
  auto common = commonFlags(fs, configOnlyUse::none);
  applyRoutes apply = routeFlags(fs);
  parseFlags(fs, args);
  VASSIGN(bool viaService, useDaemon(fs, {"state-dir"}));
  VASSIGN(savedRouting saved, saveRouting(apply, viaService, common.stateDir));
  if (!saved.changed) outf("Nothing to change. Current settings:\n");
  const client::Prefs& p = saved.prefs;
  auto line = [](std::string_view label, std::string_view value) { outf("  {:<20} {}\n", label, value); };
  line("advertise routes", p.advertiseRoutes.empty() ? "none" : fmt::format("{}", fmt::join(p.advertiseRoutes, ", ")));
  line("advertise exit node", p.advertiseExitNode ? "true" : "false");
  line("exit node", p.exitNode.empty() ? "none" : p.exitNode);
  line("exit node strict", p.exitNodeStrict ? "true" : "false");
  line("accept routes", p.rejectRoutes ? "false" : "true");
  if (saved.changed && (!p.advertiseRoutes.empty() || p.advertiseExitNode))
    outf("\nApprove the routes on the Routes page in the dashboard to start using them.\n");
  return {};
}

}  // namespace vintrel::cli
