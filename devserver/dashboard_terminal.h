// `vintrel-devserver terminal`: the dashboard's terminal window, for a
// person at a shell. It announces a session to a machine through the
// control API (POST /control/machines/{ref}/terminal), joins it at
// /control/terminal/{id} and carries the terminal's keys to the machine's
// shell and the shell's output back until the shell exits; the shell's
// exit code becomes its own.
#pragma once

#include <span>
#include <string>

namespace vintrel::devserver {

// args: what follows the word "terminal". Returns the exit status.
int runDashboardTerminal(std::span<const std::string> args);

}  // namespace vintrel::devserver
