// Readers of /proc: which processes hold a socket, and which program a
// process runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vintrel::sys {

// Every process (by its process id) that has the socket with this inode
// among its open files. The root is "/proc" outside tests.
std::vector<pid_t> socketHolders(uint64_t inode, const std::string& procRoot = "/proc");

// Whether the process has the socket open right now.
bool holdsSocket(pid_t pid, uint64_t inode, const std::string& procRoot = "/proc");

// The program file the process runs (the target of /proc/<pid>/exe). A
// program replaced or removed since it started reads with " (deleted)".
base::Result<std::string> processExe(pid_t pid, const std::string& procRoot = "/proc");

}  // namespace vintrel::sys
