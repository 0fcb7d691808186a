// A cgroup of its own for each job, so that every process a job started
// ends with it, also those that left its process group (setsid, a double
// fork): a transient systemd scope where systemd runs the machine, else a
// group under the service's own cgroup v2 group, else nothing (the job's
// process group is all there is to kill).
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace vintrel::agentjob {

inline constexpr char kSystemdRun[] = "/usr/bin/systemd-run";
// Where the scopes of jobs go; given explicitly so their folder is known.
inline constexpr char kJobSlice[] = "system.slice";
// Names of the groups and scopes of jobs begin so.
inline constexpr char kJobGroupPrefix[] = "vintrel-job-";

struct jobCgroup {
  std::string unit;  // the scope's unit name when systemd holds the group
  std::string dir;   // the group's folder; empty: the job has none
  int dirFd = -1;    // the plain group's folder, to start the job inside it

  jobCgroup() = default;
  jobCgroup(jobCgroup&& o) noexcept
      : unit(std::move(o.unit)), dir(std::move(o.dir)), dirFd(std::exchange(o.dirFd, -1)) {}
  jobCgroup& operator=(jobCgroup&& o) noexcept {
    std::swap(unit, o.unit);
    std::swap(dir, o.dir);
    std::swap(dirFd, o.dirFd);
    return *this;
  }
  ~jobCgroup() {
    if (dirFd >= 0) ::close(dirFd);
  }

  bool any() const { return !dir.empty(); }
  // The program line that starts argv inside the scope (argv itself for a
  // plain group, where the job is started straight into dirFd).
  std::vector<std::string> command(std::vector<std::string> argv) const;
  // Kills every process of the group at once; false when the group isn't
  // there (a scope whose systemd-run hasn't registered it yet, or none).
  bool kill() const;
  // Waits up to limit for the group's last process to end; true once it
  // has (or systemd has removed the scope).
  bool waitEmpty(base::Duration limit) const;
  // Removes a plain group's folder once it is empty; systemd removes a
  // scope by itself.
  void release();
};

// Where systemd runs and this is root, a scope; else a fresh group under the
// service's own, when that group can be written; else none.
jobCgroup makeJobCgroup();

// The cgroup v2 folder of a process, from /proc/<pid>/cgroup and the
// mount table; empty when there is none.
std::string cgroupDirOf(const std::string& pid);

}  // namespace vintrel::agentjob
