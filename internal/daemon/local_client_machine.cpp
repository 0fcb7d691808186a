#include "daemon/local_client.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

base::Result<std::vector<boot::Entry>> LocalClient::BootEntries() const {
  Value v;
  VTRY(send(kCallTimeout, "", "GET", "/localapi/v0/boot", std::nullopt, &v));
  std::vector<boot::Entry> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_object()) out.push_back(boot::Entry::fromJSON(e));
  return out;
}

base::Status LocalClient::Restart(const std::string& entry) const {
  return send(kCallTimeout, "", "POST", "/localapi/v0/restart", Value{{"entry", entry}}, nullptr);
}

base::Result<client::WakeResult> LocalClient::Wake(const std::string& machine) const {
  Value v;
  VTRY(send(kCallTimeout, "", "POST", "/localapi/v0/wake", Value{{"machine", machine}}, &v));
  return client::WakeResult::fromJSON(v);
}

}  // namespace vintrel::daemon
