#include "daemon/prefs.h"

#include "base/files.h"
#include "client/state.h"

namespace vintrel::daemon {

namespace json = base::json;

json::Value Prefs::toJSON() const {
  json::Value v = json::Value::object();
  v["wantRunning"] = wantRunning;
  if (!serverUrl.empty()) v["serverUrl"] = serverUrl;
  if (agentsOff) v["agentsOff"] = true;
  if (terminal) v["terminal"] = true;
  if (lockdown && !lockdown->is_null()) v["lockdown"] = *lockdown;
  return v;
}

Prefs Prefs::fromJSON(const json::Value& v) {
  Prefs p;
  if (auto b = json::getBool(v, "wantRunning")) p.wantRunning = *b;
  if (auto s = json::getString(v, "serverUrl")) p.serverUrl = *s;
  if (auto b = json::getBool(v, "agentsOff")) p.agentsOff = *b;
  if (auto b = json::getBool(v, "terminal")) p.terminal = *b;
  if (const json::Value* o = json::getObject(v, "lockdown")) p.lockdown = *o;
  return p;
}

Prefs loadPrefsFile(const std::string& stateDir) {
  auto data = base::readFile(client::joinPath(stateDir, kPrefsFile));
  if (!data) return {};
  auto v = json::parse(*data);
  if (!v || !v->is_object()) return {};
  return Prefs::fromJSON(*v);
}

base::Status savePrefsFile(const std::string& stateDir, const Prefs& p) {
  return base::writeFileAtomic(client::joinPath(stateDir, kPrefsFile), json::indented(p.toJSON()), 0600);
}

std::string lockdownState(const Prefs& p) {
  if (!p.lockdown || !p.lockdown->is_object()) return "";
  if (!json::boolOr(*p.lockdown, "on")) return "";
  return json::boolOr(*p.lockdown, "confirmed") ? "on" : "trial";
}

}  // namespace vintrel::daemon
