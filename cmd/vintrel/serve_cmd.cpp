// "serve": lists, adds and removes this machine's hosted-service entries,
// through the service when it answers, else in the state folder directly.
#include <fmt/format.h>

#include "base/table.h"
#include "client/options.h"
#include "client/serve_config.h"
#include "client/state.h"
#include "cmd/vintrel/cli.h"
#include "daemon/serve.h"

namespace vintrel::cli {

namespace {

constexpr std::string_view kServeUsage =
    "Usage:\n"
    "  vintrel serve --service=svc:NAME --tcp=PORT TARGET   (TARGET: a local port or host:port)\n"
    "  vintrel serve --service=svc:NAME --tcp=PORT off\n"
    "  vintrel serve status\n"
    "\n";

base::Status printServe(const std::vector<client::ServeEntry>& entries) {
  if (entries.empty()) {
    outf("This machine serves nothing. Example: {} serve --service=svc:web --tcp=443 127.0.0.1:8080\n",
         client::programName);
    return {};
  }
  base::TableWriter t;
  t.write("SERVICE\tPORT\tTARGET\n");
  for (const auto& e : entries) t.write(fmt::format("svc:{}\t{}\t{}\n", e.service, e.port, e.target));
  writeOut(t.str());
  return {};
}

}  // namespace

base::Status serveCmd(const Args& args) {
  base::FlagSet fs("serve");
  auto& stateDir = fs.stringFlag("state-dir", client::DefaultStateDir(),
                                 "where keys and the node token are stored (when no service is running)");
  auto& service = fs.stringFlag("service", "", "service name, e.g. svc:web");
  auto& port = fs.intFlag("tcp", 0, "service port, e.g. 443");
  auto usage = [](const base::FlagSet& f) { f.write(withProgramName(kServeUsage) + f.defaults()); };
  fs.setUsage(usage);
  parseFlags(fs, args, true);
  VASSIGN(bool viaService, useDaemon(fs, {"state-dir"}));
  const auto& rest = fs.args();

  if ((rest.size() == 1 && rest[0] == "status") || (rest.empty() && service.empty())) {
    if (viaService) {
      VASSIGN(auto cfg, localClient().ServeStatus());
      return printServe(cfg.list());
    }
    auto l = client::LoadServeConfig(stateDir);
    if (!l.err) return l.err;
    return printServe(l.cfg.list());
  }

  if (service.empty() || port == 0 || rest.size() != 1) {
    usage(fs);
    return base::fail(usageError("need --service, --tcp and a target (or off)"));
  }
  const std::string& target = rest[0];
  bool remove = target == "off";
  client::ServeConfig cfg;
  if (viaService) {
    VASSIGN(cfg, localClient().Serve(service, port, target, remove));
  } else {
    VASSIGN(cfg, daemon::ApplyServe(stateDir, service, port, target, remove));
  }
  if (!remove) {
    std::string name = service.size() > 4 && service.starts_with("svc:") ? service.substr(4) : service;
    outf("Serving svc:{} on port {} from {}.\nIf this machine isn't an approved host yet, approve it in the dashboard "
         "under Services.\n\n",
         name, port, target);
  }
  return printServe(cfg.list());
}

}  // namespace vintrel::cli
