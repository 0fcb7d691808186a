#include "localclient/local_client.h"

namespace vintrel::localclient {

namespace json = base::json;
using json::Value;

base::Result<std::vector<boot::Entry>> LocalClient::BootEntries() const {
  Value v;
  VTRY(call(localapi::kBoot, std::nullopt, &v));
  std::vector<boot::Entry> out;
  if (v.is_array())
    for (const auto& e : v)
      if (e.is_object()) out.push_back(boot::Entry::fromJSON(e));
  return out;
}

base::Status LocalClient::Restart(const std::string& entry) const {
  return call(localapi::kRestart, Value{{"entry", entry}}, nullptr);
}

base::Result<client::WakeResult> LocalClient::Wake(const std::string& machine) const {
  Value v;
  VTRY(call(localapi::kWake, Value{{"machine", machine}}, &v));
  return client::WakeResult::fromJSON(v);
}

}  // namespace vintrel::localclient
