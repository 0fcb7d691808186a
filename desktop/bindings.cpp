#include "desktop/bindings.h"

#include <functional>
#include <map>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/app.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

namespace {

// The arguments of one call, checked against what the method takes.
class Args {
 public:
  Args(std::string_view method, const Value& list) : method_(method), list_(list) {}

  base::Result<std::string> str(size_t i) const {
    VASSIGN(const Value* v, at(i));
    if (!v->is_string()) return bad(i, "a text");
    return v->get<std::string>();
  }
  base::Result<bool> flag(size_t i) const {
    VASSIGN(const Value* v, at(i));
    if (!v->is_boolean()) return bad(i, "true or false");
    return v->get<bool>();
  }
  base::Result<int64_t> integer(size_t i) const {
    VASSIGN(const Value* v, at(i));
    if (v->is_number_integer()) return v->get<int64_t>();
    if (v->is_number_float()) {
      double d = v->get<double>();
      if (d == double(int64_t(d))) return int64_t(d);
    }
    return bad(i, "a whole number");
  }
  base::Result<std::vector<std::string>> strings(size_t i) const {
    VASSIGN(const Value* v, at(i));
    std::vector<std::string> out;
    if (!v->is_array()) return bad(i, "a list of texts");
    for (const auto& e : *v) {
      if (!e.is_string()) return bad(i, "a list of texts");
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  base::Result<const Value*> at(size_t i) const {
    if (i >= list_.size()) return base::failf("{} takes more arguments", method_);
    return &list_[i];
  }

 private:
  std::unexpected<base::Error> bad(size_t i, std::string_view what) const {
    return base::failf("{}: argument {} must be {}", method_, i + 1, what);
  }
  std::string_view method_;
  const Value& list_;
};

Value encode(const std::string& s) { return s; }
Value encode(bool b) { return b; }
Value encode(const Value& v) { return v; }
Value encode(const std::vector<std::string>& l) {
  Value a = Value::array();
  for (const auto& s : l) a.push_back(s);
  return a;
}
template <class T>
  requires requires(const T& t) { t.toJSON(); }
Value encode(const T& t) {
  return t.toJSON();
}
template <class T>
Value encode(const std::vector<T>& l) {
  Value a = Value::array();
  for (const auto& e : l) a.push_back(e.toJSON());
  return a;
}

base::Result<Value> done(base::Status s) {
  if (!s) return base::fail(s.error());
  return Value(nullptr);
}
template <class T>
base::Result<Value> done(base::Result<T> r) {
  if (!r) return base::fail(r.error());
  return encode(*r);
}

using Call = std::function<base::Result<Value>(App&, const Args&)>;
struct Bound {
  const char* name;
  size_t args;
  Call call;
};

// Argument readers that leave the call when an argument is wrong.
#define ARG_S(n, i) VASSIGN(std::string n, a.str(i))
#define ARG_B(n, i) VASSIGN(bool n, a.flag(i))
#define ARG_I(n, i) VASSIGN(int64_t n, a.integer(i))

const std::vector<Bound>& table() {
  static const std::vector<Bound> t = {
      {"State", 0, [](App& app, const Args&) -> base::Result<Value> { return app.State().toJSON(); }},
      {"Setup", 0, [](App& app, const Args&) { return done(app.Setup()); }},
      {"Login", 0, [](App& app, const Args&) { return done(app.Login()); }},
      {"OpenLogin", 0, [](App& app, const Args&) { return done(app.OpenLogin()); }},
      {"SwitchAccount", 0, [](App& app, const Args&) { return done(app.SwitchAccount()); }},
      {"Logout", 0, [](App& app, const Args&) { return done(app.Logout()); }},
      {"Connect", 0, [](App& app, const Args&) { return done(app.Connect()); }},
      {"Disconnect", 0, [](App& app, const Args&) { return done(app.Disconnect()); }},
      {"Copy", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(text, 0);
         return done(app.Copy(text));
       }},
      {"Platform", 0, [](App& app, const Args&) -> base::Result<Value> { return app.Platform(); }},
      {"Minimise", 0, [](App& app, const Args&) -> base::Result<Value> {
         app.Minimise();
         return nullptr;
       }},
      {"Close", 0, [](App& app, const Args&) -> base::Result<Value> {
         app.Close();
         return nullptr;
       }},
      {"CheckUpdate", 0, [](App& app, const Args&) { return done(app.CheckUpdate()); }},
      {"UpdateNow", 0, [](App& app, const Args&) { return done(app.UpdateNow()); }},
      {"OpenAdmin", 0, [](App& app, const Args&) -> base::Result<Value> {
         app.OpenAdmin();
         return nullptr;
       }},
      {"Focus", 0, [](App& app, const Args&) -> base::Result<Value> {
         app.Focus();
         return nullptr;
       }},
      {"OpenURL", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(address, 0);
         return done(app.OpenURL(address));
       }},
      {"AgentsAllowed", 0, [](App& app, const Args&) { return done(app.AgentsAllowed()); }},
      {"SetAgentsAllowed", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         return done(app.SetAgentsAllowed(on));
       }},
      {"RemoteDecide", 4, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(id, 0);
         ARG_B(allow, 1);
         ARG_B(remember, 2);
         ARG_S(fqdn, 3);
         app.RemoteDecide(id, allow, remember, fqdn);
         return nullptr;
       }},
      {"RemoteBrowserURL", 0, [](App& app, const Args&) -> base::Result<Value> { return app.RemoteBrowserURL(); }},
      {"RemoteStop", 0, [](App& app, const Args&) -> base::Result<Value> {
         app.RemoteStop();
         return nullptr;
       }},
      {"RemoteCaptureURL", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(id, 0);
         return app.RemoteCaptureURL(id);
       }},
      {"RemoteRunning", 0, [](App& app, const Args&) -> base::Result<Value> { return app.RemoteRunning(); }},
      {"RemoteWaiting", 0, [](App& app, const Args&) -> base::Result<Value> { return app.RemoteWaiting(); }},
      {"RemoteView", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         app.RemoteView(on);
         return nullptr;
       }},
      {"RemoteFit", 2, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_I(width, 0);
         ARG_I(height, 1);
         app.RemoteFit(width, height);
         return nullptr;
       }},
      {"RemoteFullscreen", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         app.RemoteFullscreen(on);
         return nullptr;
       }},
      {"RemotePermissions", 0, [](App& app, const Args&) -> base::Result<Value> { return app.RemotePermissions(); }},
      {"AskPermission", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(id, 0);
         return done(app.AskPermission(id));
       }},
      {"ReopenApp", 0, [](App& app, const Args&) { return done(app.ReopenApp()); }},
      {"Routing", 0, [](App& app, const Args&) { return done(app.Routing()); }},
      {"SetExitNode", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(name, 0);
         return done(app.SetExitNode(name));
       }},
      {"SetRunAsExitNode", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         return done(app.SetRunAsExitNode(on));
       }},
      {"SetExitNodeStrict", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         return done(app.SetExitNodeStrict(on));
       }},
      {"SetUseSharedNetworks", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         return done(app.SetUseSharedNetworks(on));
       }},
      {"ApproverState", 0, [](App& app, const Args&) { return done(app.ApproverState()); }},
      {"SetUpApprover", 0, [](App& app, const Args&) { return done(app.SetUpApprover()); }},
      {"RemoveApprover", 0, [](App& app, const Args&) { return done(app.RemoveApprover()); }},
      {"TurnOffDeviceOnly", 0, [](App& app, const Args&) { return done(app.TurnOffDeviceOnly()); }},
      {"AgentDecide", 2, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(id, 0);
         ARG_B(allow, 1);
         return done(app.AgentDecide(id, allow));
       }},
      {"PendingApprovers", 0, [](App& app, const Args&) { return done(app.PendingApprovers()); }},
      {"AllowComputer", 3, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(id, 0);
         ARG_S(name, 1);
         ARG_S(fingerprint, 2);
         return done(app.AllowComputer(id, name, fingerprint));
       }},
      {"ShowFile", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(path, 0);
         return done(app.ShowFile(path));
       }},
      {"PickFiles", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(machine, 0);
         return done(app.PickFiles(machine));
       }},
      {"SendFiles", 2, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(ipv4, 0);
         VASSIGN(auto paths, a.strings(1));
         return done(app.SendFiles(ipv4, paths));
       }},
      {"CancelSend", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(ipv4, 0);
         return done(app.CancelSend(ipv4));
       }},
      {"Wake", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(ipv4, 0);
         return done(app.Wake(ipv4));
       }},
      {"BootEntries", 0, [](App& app, const Args&) { return done(app.BootEntries()); }},
      {"Restart", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(entry, 0);
         return done(app.Restart(entry));
       }},
      {"SetSharedClipboard", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         return done(app.SetSharedClipboard(on));
       }},
      {"SetClipboardSend", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         return done(app.SetClipboardSend(on));
       }},
      {"SetClipboardReceive", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         return done(app.SetClipboardReceive(on));
       }},
      {"ClipboardText", 0, [](App& app, const Args&) { return done(app.ClipboardText()); }},
      {"RemoteSessions", 0, [](App& app, const Args&) { return done(app.RemoteSessions()); }},
      {"SaveRemoteSession", 1, [](App& app, const Args& a) -> base::Result<Value> {
         VASSIGN(const Value* session, a.at(0));
         return done(app.SaveRemoteSession(*session));
       }},
      {"ForgetRemoteSession", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(fqdn, 0);
         return done(app.ForgetRemoteSession(fqdn));
       }},
      {"SetFavorite", 2, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(fqdn, 0);
         ARG_B(on, 1);
         return done(app.SetFavorite(fqdn, on));
       }},
      {"RemoteConnectID", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(id, 0);
         return done(app.RemoteConnectID(id));
       }},
      {"RemoteHome", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(on, 0);
         return done(app.RemoteHome(on));
       }},
      {"RemoteSettings", 0, [](App& app, const Args&) { return done(app.RemoteSettings()); }},
      {"SetRemoteOff", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_B(off, 0);
         return done(app.SetRemoteOff(off));
       }},
      {"ForgetRemoteDevice", 1, [](App& app, const Args& a) -> base::Result<Value> {
         ARG_S(fqdn, 0);
         return done(app.ForgetRemoteDevice(fqdn));
       }},
  };
  return t;
}

#undef ARG_S
#undef ARG_B
#undef ARG_I

}  // namespace

const std::vector<std::string>& boundMethods() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& b : table()) n.push_back(b.name);
    return n;
  }();
  return names;
}

base::Result<Value> callBound(App& app, std::string_view method, const Value& args) {
  static const std::map<std::string_view, const Bound*> byName = [] {
    std::map<std::string_view, const Bound*> m;
    for (const auto& b : table()) m[b.name] = &b;
    return m;
  }();
  auto it = byName.find(method);
  if (it == byName.end()) return base::failf("App has no method {}", base::quote(method));
  const Bound& b = *it->second;
  if (!args.is_array() || args.size() != b.args)
    return base::failf("{} takes {} argument{}", b.name, b.args, b.args == 1 ? "" : "s");
  return b.call(app, Args(b.name, args));
}

}  // namespace vintrel::desktop
