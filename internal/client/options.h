// What the caller hands to the node's run and to registration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/sync.h"
#include "client/map_records.h"
#include "client/status.h"
#include "client/tunnel.h"

namespace vintrel::client {

// The command's name in messages ("run `vintrel up` first"); set once at
// start by the program.
extern std::string programName;

struct Options {
  std::string StateDir;
  bool ConfigOnly = false;
  // "system": the system WireGuard tunnel; anything else the user-space engine.
  std::string Engine;
  // The tunnels Run builds and Down takes down: the engine's, set by the
  // program (engine::install); tests hand in fakes. Unset, they fail and
  // say what the program was built without.
  tunnelFactory NewTunnel;
  tunnelRemover RemoveTunnel;
  base::Logger Logf;
  // Called after every write of the status file.
  std::function<void(const Status&)> OnStatus;
  // Local settings changed: send fresh facts at once and apply the map again.
  std::shared_ptr<base::Signal> Wake;
  std::function<bool()> AgentsOff;
  std::function<bool()> TerminalOn;
  std::function<SecurityReport()> Security;
  // The liveness beat.
  std::function<void()> Alive;

  void alive() const {
    if (Alive) Alive();
  }
};

}  // namespace vintrel::client
