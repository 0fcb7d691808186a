#include "x11desk/windows.h"

namespace vintrel::x11desk {

base::json::Value windowsMessage(const std::vector<RemoteWindow>& list) {
  base::json::Value arr = base::json::Value::array();
  for (const auto& w : list) arr.push_back({{"id", w.id}, {"title", w.title}, {"app", w.app}});
  return {{"t", "windows"}, {"list", std::move(arr)}};
}

std::string appName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace vintrel::x11desk
