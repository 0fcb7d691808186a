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
// The disablement secret from standard input, as readSecretFrom reads it;
// tests replace it.
extern std::function<std::string()> readSecret;

// One line from in. On a terminal it prompts on promptFd and turns the
// echo off until the line is read, and back on also when a signal ends the
// process meanwhile (Ctrl-C); from a pipe or file it just reads.
std::string readSecretFrom(int in, int promptFd);

}  // namespace vintrel::cli
