// Remote restarts: a "restart:<id>" feature names a power task that the
// service fetches, optionally choosing the firmware's next boot entry,
// reports on, and then restarts the computer.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "daemon/service_host.h"

namespace vintrel::daemon {

// What touches the computer itself; tests replace them. The firmware's
// next boot entry (boot::SetNext); the restart command, given the reason it
// logs and shows the users who are signed in.
extern std::function<base::Status(const std::string& entry)> setNextBoot;
extern std::function<base::Status(const std::string& why)> restartMachine;

class restarter {
 public:
  // Takes the restarts of every status from now on, and serves POST
  // restart.
  explicit restarter(serviceHost& h);

  // The "restart:<id>" features of a status, each taken once per process.
  void take(const std::vector<std::string>& features);
  // A restart of the computer after a wait, on a task of the service's,
  // why saying who asked.
  void after(base::Duration wait, const std::string& why);

 private:
  // POST restart (machine_routes.cpp).
  void routes(apiRouter& r);
  void restart(const base::Context& ctx, const std::string& id);

  serviceHost& h_;
  std::mutex mu_;
  // Task ids taken by this process: in flight or done, or when a failed
  // fetch may be tried again.
  std::map<std::string, std::optional<base::SteadyTime>> taken_;
};

}  // namespace vintrel::daemon
