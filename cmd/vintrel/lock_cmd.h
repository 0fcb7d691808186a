// "lock": device signing from the command line.
#pragma once

#include <functional>
#include <string>

namespace vintrel::cli {

// Whether this process may change device signing (runs as root); tests
// replace it.
extern std::function<bool()> isElevated;
// One line of standard input without its line end ("" at end of input);
// tests replace it.
extern std::function<std::string()> readLine;

}  // namespace vintrel::cli
