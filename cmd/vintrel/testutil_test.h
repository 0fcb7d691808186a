// Test tooling of the command line: captured output and a process exit
// that unwinds instead.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "cmd/vintrel/cli.h"

namespace vintrel::cli::testing {

struct exited {
  int code;
};

// Captures standard output and error and turns exits into exceptions for
// the life of the object.
struct captured {
  std::string out, err;
  decltype(writeOut) savedOut = writeOut;
  decltype(writeErr) savedErr = writeErr;
  decltype(exitNow) savedExit = exitNow;
  decltype(pause) savedPause = pause;
  captured() {
    writeOut = [this](std::string_view s) { out += s; };
    writeErr = [this](std::string_view s) { err += s; };
    exitNow = [](int code) { throw exited{code}; };
    pause = [](std::chrono::milliseconds) {};
  }
  ~captured() {
    writeOut = savedOut;
    writeErr = savedErr;
    exitNow = savedExit;
    pause = savedPause;
  }
  // The exit status of one command line, exits from flag parsing included.
  int run(const Args& args) {
    try {
      return dispatch(args);
    } catch (const exited& e) {
      return e.code;
    }
  }
};

}  // namespace vintrel::cli::testing
