#include "tray/menu.h"

#include <glib.h>

#include "localapi/routes.h"
#include "tray/local_call.h"

namespace vintrel::tray {

namespace json = base::json;
using json::Value;

namespace {

// Longest error line and routing-problem text shown whole, in bytes.
constexpr size_t kErrorTitleMax = 60;
constexpr size_t kProblemTitleMax = 70;
// Lines of a text shown whole, in bytes.
constexpr size_t kWrapWidth = 48;


// Themed icon names for the states.
constexpr char kIconConnected[] = "network-vpn";
constexpr char kIconConnecting[] = "network-vpn-acquiring";
constexpr char kIconDisconnected[] = "network-vpn-disconnected";
constexpr char kIconNoService[] = "network-error";

Item item(std::string title, std::string tooltip, Action action) {
  Item i;
  i.title = std::move(title);
  i.tooltip = std::move(tooltip);
  i.action = std::move(action);
  return i;
}

Item check(std::string title, std::string tooltip, bool checked, Action action) {
  Item i = item(std::move(title), std::move(tooltip), std::move(action));
  i.kind = ItemKind::Check;
  i.checked = checked;
  return i;
}

Item line(std::string title, std::string tooltip = {}) {
  Item i = item(std::move(title), std::move(tooltip), {});
  i.enabled = false;
  return i;
}

Item separator() {
  Item i;
  i.kind = ItemKind::Separator;
  return i;
}

Action post(const localapi::Route& r) { return Action::call(r.method, r.path); }

// The routing map of this view with one key changed.
Action setRouting(const Routing& r, const char* key, Value value) {
  return Action::call(localapi::kRoutingSet.method, localapi::kRoutingSet.path, r.with(key, std::move(value)));
}

Item exitItem() {
  return item("Exit", "Close the tray icon (the VPN keeps running)", Action::of(ActionKind::Quit));
}

void addRoutingMenu(std::vector<Item>& out, const Snapshot& s) {
  const Routing& r = s.routing;
  std::string chosen = r.choices.exitNode;
  bool offered = false;
  bool routes = r.choices.rejectRoutes;
  for (const Peer& p : s.peers) {
    offered = offered || p.exitNode;
    routes = routes || !p.routes.empty();
  }

  if (offered || !chosen.empty()) {
    Item parent = item(chosen.empty() ? "Exit node: none" : "Exit node: " + chosen,
                       "Send internet traffic through another device", {});
    parent.children.push_back(
        check("None (use this device's internet)", "", chosen.empty(), setRouting(r, "exitNode", "")));
    for (const Peer& p : s.peers) {
      if (!p.exitNode) continue;
      Item c = check(p.online ? p.name : p.name + " (offline)", "Send internet traffic through " + p.name,
                     !chosen.empty() && g_ascii_strcasecmp(p.name.c_str(), chosen.c_str()) == 0,
                     setRouting(r, "exitNode", p.name));
      c.enabled = p.online;
      parent.children.push_back(std::move(c));
    }
    if (!chosen.empty())
      parent.children.push_back(check("Block internet if it's down",
                                      "While the exit node can't be used, block internet traffic instead of "
                                      "sending it out directly",
                                      r.choices.exitNodeStrict, setRouting(r, "exitNodeStrict", !r.choices.exitNodeStrict)));
    out.push_back(std::move(parent));
  }

  if (!s.routingProblem.empty())
    out.push_back(line("⚠ " + shorten(upperFirst(s.routingProblem), kProblemTitleMax), s.routingProblem));

  out.push_back(check("Run as exit node",
                      "Let other devices use this one's internet connection (an admin approves it in the dashboard)",
                      r.choices.advertiseExitNode, setRouting(r, "advertiseExitNode", !r.choices.advertiseExitNode)));

  if (routes)
    out.push_back(check("Use subnet routes", "Reach networks other devices route for the vintrel", !r.choices.rejectRoutes,
                        setRouting(r, "rejectRoutes", !r.choices.rejectRoutes)));
}

Menu serviceDown(const base::Error& err) {
  Menu m;
  m.icon = {false, kIconNoService};
  if (err.is(ErrNoTokenAccess)) {
    // Someone who may not use the service learns how to get access.
    m.tooltip = "Velmora: no access to the service";
    // The whole advice, in lines a menu shows at its usual width.
    for (auto& l : wrap(upperFirst(err.message()), kWrapWidth)) m.items.push_back(line(std::move(l), err.message()));
  } else {
    m.tooltip = "Velmora: service not running";
    m.items.push_back(line("Velmora service isn't running"));
  }
  m.items.push_back(exitItem());
  return m;
}

}  // namespace

Action Action::call(std::string method, std::string path, std::optional<Value> body) {
  Action a;
  a.kind = ActionKind::Call;
  a.method = std::move(method);
  a.path = std::move(path);
  a.body = std::move(body);
  return a;
}

Action Action::of(ActionKind kind, std::string text) {
  Action a;
  a.kind = kind;
  a.text = std::move(text);
  return a;
}

Menu render(const View& v, const RenderEnv& env) {
  if (v.err) return serviceDown(*v.err);
  const Snapshot& s = v.snap;
  const std::string& st = s.backendState;
  bool running = st == "Running";
  bool connected = connectedLike(st);
  std::string label = stateLabel(st);

  Menu m;
  if (running) {
    m.icon = {true, kIconConnected};
  } else if (st == "Starting" || st == "LoggingIn") {
    m.icon = {false, kIconConnecting};
  } else {
    m.icon = {false, kIconDisconnected};
  }
  m.tooltip = "Velmora: " + label;
  if (running && s.self) m.tooltip += " (" + s.self->ipv4 + ")";

  auto& out = m.items;
  if (!env.appTarget.empty()) {
    out.push_back(item("Open Velmora", "Show the Velmora window", Action::of(ActionKind::OpenApp, env.appTarget)));
    out.push_back(separator());
  }
  out.push_back(line(label));
  if (!s.error.empty()) out.push_back(line(shorten(s.error, kErrorTitleMax), s.error));
  if (st == "NeedsApproval") out.push_back(line("An admin must approve this device"));

  if (connected && s.self) {
    out.push_back(separator());
    out.push_back(item("This device: " + s.self->name + " (" + s.self->ipv4 + ")", "Copy this device's address",
                       Action::of(ActionKind::Copy, s.self->ipv4)));
    if (running) {
      Item devices = item("Network devices", "", {});
      for (const Peer& p : s.peers)
        devices.children.push_back(
            item(peerLabel(p), "Copy " + p.name + "'s address", Action::of(ActionKind::Copy, p.ipv4)));
      if (s.peers.empty()) devices.children.push_back(line("No other devices yet"));
      out.push_back(std::move(devices));
      addRoutingMenu(out, s);
    }
  }

  out.push_back(separator());
  if (connected) {
    if (s.wantRunning) {
      out.push_back(item("Disconnect", "", post(localapi::kDown)));
    } else {
      out.push_back(item("Connect", "", post(localapi::kUp)));
    }
  } else if (st == "LoggingIn") {
    out.push_back(item("Open the login page again", "", Action::of(ActionKind::Login)));
    out.push_back(item("Cancel login", "", post(localapi::kLogout)));
  } else {
    out.push_back(item("Log in…", "Opens your browser to add this device", Action::of(ActionKind::Login)));
  }

  if (s.update && s.update->unsupported.empty()) {
    if (s.update->state == "downloading" || s.update->state == "installing") {
      out.push_back(line("Updating to " + s.update->latest + "…"));
    } else if (s.update->available) {
      out.push_back(item("Update to " + s.update->latest, "Install the new version; Velmora restarts by itself",
                         post(localapi::kUpdateInstall)));
    }
  } else if (s.update) {
    // Why this install never offers an update (a build without a release
    // key, a package's install).
    for (auto& l : wrap("Updates: " + s.update->unsupported, kWrapWidth))
      out.push_back(line(std::move(l), s.update->unsupported));
  }
  out.push_back(item("Admin console…", env.dashboardURL, Action::of(ActionKind::OpenURL, env.dashboardURL)));
  if (connected) out.push_back(item("Log out", "", post(localapi::kLogout)));
  out.push_back(separator());
  out.push_back(exitItem());
  return m;
}

std::string menuLabel(const std::string& title) {
  std::string out;
  for (char c : title) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

const Item* findItem(const std::vector<Item>& items, int32_t id) {
  for (const Item& i : items) {
    if (i.id == id) return &i;
    if (const Item* c = findItem(i.children, id)) return c;
  }
  return nullptr;
}

const Item* findTitled(const std::vector<Item>& items, const std::string& title) {
  for (const Item& i : items) {
    if (i.title == title) return &i;
    if (const Item* c = findTitled(i.children, title)) return c;
  }
  return nullptr;
}

}  // namespace vintrel::tray
