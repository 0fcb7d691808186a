// Power tasks of the development server: a wake or restart that a machine
// finds as "wake:<id>" or "restart:<id>" among its map's features, fetches,
// and reports on. A node's wake request picks the machines on the target's
// LAN (from the `lan` of their last map requests) and gives each a task.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "devserver/coord.h"

namespace vintrel::devserver {

class PowerTasks {
 public:
  explicit PowerTasks(Coordinator& coord) : coord_(coord) {}

  // Control API: {machine: ref, kind: "wake"|"restart", macs, networks,
  // entry, entryName} -> {id}; the machine gets the feature.
  Reply create(const Json& spec);
  // Control API: the task with its fetches and its result.
  Reply show(const std::string& id) const;

  // GET /machine/power/{id} and POST /machine/power/{id}/result by the
  // machine the task is for.
  Reply fetch(const std::string& machineId, const std::string& id);
  Reply report(const std::string& machineId, const std::string& id, const Json& body);
  // POST /machine/wake {machine}: the target is one of the requester's
  // user's machines, by name, address or id.
  Reply wake(const std::string& requesterId, const Json& body);

 private:
  struct Task {
    std::string machineId;
    Json task;  // {kind, machine, macs, networks, entry, entryName}
    int fetches = 0;
    std::optional<std::string> result;
  };
  // Adds the task for the machine and its feature; the id.
  std::string add(const std::string& machineId, Json task);

  Coordinator& coord_;
  mutable std::mutex mu_;
  std::map<std::string, Task> tasks_;
};

}  // namespace vintrel::devserver
