// Text tables of the control API's lists (`?format=table`), for a person
// at a terminal; scripts read the JSON. Cells show what the dashboard
// would: states in words, times to the second, "-" for nothing.
#pragma once

#include <string>

#include "devserver/coord.h"

namespace vintrel::devserver {

// GET /control/machines: NAME ADDRESS USER OS STATE LAST SEEN ROUTES WAITING,
// where ROUTES are the approved ones and WAITING those offered but not yet.
std::string machinesTable(const Json& machines);
// GET /control/logins: ID HOST STATE USER MACHINE EXPIRES.
std::string loginsTable(const Json& logins);
// GET /control/agent-requests: who asked what of which machine, and what
// became of it.
std::string agentRequestsTable(const Json& requests);
// GET /control/users/{user}: the person's machines and sign-ins.
std::string personTable(const Json& person);

}  // namespace vintrel::devserver
