// vintrel-lockdown-test: the `vintrel` program with lockdown's periods cut
// to seconds, for the end-to-end tests (not installed). A trial lasts 10 s,
// the system's rollback comes 3 s later, a new knock listener waits 1 s
// and the rescue process ticks every second.
#include <malloc.h>

#include "cmd/vintrel/cli.h"
#include "lockdown/constants.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  mallopt(M_ARENA_MAX, 2);
  auto& p = vintrel::lockdown::periods;
  p.knockWait = 1s;
  p.trial = 10s;
  p.rollbackMargin = 3s;
  p.rescueTick = 1s;
  p.rescueRetry = 2s;
  p.rescueFresh = 5s;
  p.maintenance = 2s;
  vintrel::cli::Args args(argv + 1, argv + argc);
  return vintrel::cli::dispatch(args);
}
