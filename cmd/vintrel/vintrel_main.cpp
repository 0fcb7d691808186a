#include <malloc.h>

#include "client/control_loop.h"
#include "client/engine/engine_factory.h"
#include "client/register.h"
#include "cmd/vintrel/cli.h"
#include "update/update.h"

int main(int argc, char** argv) {
  // Two malloc arenas, not one per thread: memory a burst took (a flood of
  // datagrams, a large map) then goes back to the system when it is freed
  // instead of staying spread over the arenas of many threads.
  mallopt(M_ARENA_MAX, 2);
  // The key release manifests must be signed with (a build setting).
  vintrel::update::setReleaseKey(VINTREL_RELEASE_KEY);
  // The real tunnels: the user-space engine and the system WireGuard tunnel.
  vintrel::client::installEngines();
  // The node runs in this process for `up` and `run` without the service.
  vintrel::client::runNode = [](const vintrel::base::Context& ctx, const vintrel::client::Options& o) {
    return vintrel::client::Run(ctx, o);
  };
  vintrel::cli::Args args(argv + 1, argv + argc);
  return vintrel::cli::dispatch(args);
}
