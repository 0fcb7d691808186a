#include "client/control_loop.h"
#include "client/register.h"
#include "cmd/vintrel/cli.h"

int main(int argc, char** argv) {
  // The node runs in this process for `up` and `run` without the service.
  vintrel::client::runNode = [](const vintrel::base::Context& ctx, const vintrel::client::Options& o) {
    return vintrel::client::Run(ctx, o);
  };
  vintrel::cli::Args args(argv + 1, argv + argc);
  return vintrel::cli::dispatch(args);
}
