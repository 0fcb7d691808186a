#include "client/control_loop.h"
#include "client/engine_factory.h"
#include "client/register.h"
#include "cmd/vintrel/cli.h"

int main(int argc, char** argv) {
  // The real tunnels: the user-space engine and the system WireGuard tunnel.
  vintrel::client::installEngines();
  // The node runs in this process for `up` and `run` without the service.
  vintrel::client::runNode = [](const vintrel::base::Context& ctx, const vintrel::client::Options& o) {
    return vintrel::client::Run(ctx, o);
  };
  vintrel::cli::Args args(argv + 1, argv + argc);
  return vintrel::cli::dispatch(args);
}
