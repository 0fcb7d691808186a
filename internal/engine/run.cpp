#include "engine/run.h"

namespace vintrel::engine {

base::Runner commandRunner;

base::Status run(const std::string& program, std::vector<std::string> args) {
  auto r = base::run(base::Context::background(), program, std::move(args), commandRunner);
  if (!r) return base::fail(std::move(r).error());
  return {};
}

}  // namespace vintrel::engine
