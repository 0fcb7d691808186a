// Starting operating-system tools for the node.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace vintrel::engine {

// What `run` starts programs with; tests put a fake here (empty: the real
// runner).
extern base::Runner commandRunner;

// Runs one program by absolute path (no shell) and waits for it. Output is
// dropped on success; a failure reads "<program> <args>: <cause>: <output>"
// with the cause still recognisable.
base::Status run(const std::string& program, std::vector<std::string> args);

}  // namespace vintrel::engine
