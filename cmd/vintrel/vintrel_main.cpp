#include <malloc.h>

#include "cmd/vintrel/cli.h"
#include "update/update.h"

int main(int argc, char** argv) {
  // Two malloc arenas, not one per thread: memory a burst took (a flood of
  // datagrams, a large map) then goes back to the system when it is freed
  // instead of staying spread over the arenas of many threads.
  mallopt(M_ARENA_MAX, 2);
  // The key release manifests must be signed with (a build setting).
  vintrel::update::setReleaseKey(VINTREL_RELEASE_KEY);
  vintrel::cli::Args args(argv + 1, argv + argc);
  return vintrel::cli::dispatch(args);
}
