// What the drivers of the control loop share: the state folder, the flags
// for registering first, and registering.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/flags.h"
#include "client/register.h"

namespace vintrel::client::tool {

struct LoopFlags {
  explicit LoopFlags(const char* prog)
      : prog(prog),
        fs(prog),
        state(fs.stringFlag("state", "", "state folder")),
        server(fs.stringFlag("server", "", "coordination server URL (for registering)")),
        authKey(fs.stringFlag("auth-key", "", "register with this auth key first")),
        hostname(fs.stringFlag("hostname", "", "name to register with")) {}

  // Reads the command line; the exit status when the program must end.
  std::optional<int> parse(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (auto o = fs.parse(args); o != base::ParseOutcome::ok) return base::flagExitStatus(o);
    if (state.empty()) {
      std::fprintf(stderr, "%s: -state is required\n", prog);
      return 2;
    }
    return std::nullopt;
  }

  // Registers when an auth key was given; up brings the options and any
  // other wish (interface, port).
  base::Status registerFirst(const base::Context& ctx, UpOptions up) const {
    if (authKey.empty()) return {};
    up.Server = server;
    up.AuthKey = authKey;
    up.Hostname = hostname;
    return Register(ctx, up);
  }

  const char* prog;
  base::FlagSet fs;
  std::string& state;
  std::string& server;
  std::string& authKey;
  std::string& hostname;
};

}  // namespace vintrel::client::tool
