#include "tray/view.h"

#include <glib.h>

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace vintrel::tray {

namespace json = base::json;
using json::Value;

namespace {

// Latency counts for the change key in steps of this many milliseconds.
constexpr double kLatencyStepMs = 5.0;

const char* tf(bool b) { return b ? "true" : "false"; }

}  // namespace

Value Routing::with(const std::string& key, Value value) const {
  Value out = map.is_object() ? map : Value::object();
  out[key] = std::move(value);
  return out;
}

Snapshot Snapshot::fromJSON(const Value& v) {
  Snapshot s;
  s.backendState = json::stringOr(v, "backendState");
  s.error = json::stringOr(v, "error");
  s.wantRunning = json::boolOr(v, "wantRunning");
  if (const Value* self = json::getObject(v, "self"))
    s.self = Self{json::stringOr(*self, "name"), json::stringOr(*self, "ipv4")};
  if (const Value* peers = json::getArray(v, "peers")) {
    for (const Value& e : *peers)
      if (e.is_object()) s.peers.push_back(Peer::fromJSON(e));
  }
  if (const Value* r = json::getObject(v, "routing")) {
    s.routing.map = *r;
    s.routing.choices = localapi::Routing::fromJSON(*r);
  }
  if (const Value* u = json::getObject(v, "update"))
    s.update = UpdateStatus{json::stringOr(*u, "latest"), json::boolOr(*u, "available"), json::stringOr(*u, "state"),
                            json::stringOr(*u, "unsupported")};
  s.routingProblem = json::stringOr(v, "routingProblem");
  return s;
}

std::string View::key() const {
  if (err) return "err:" + err->message();
  const Snapshot& s = snap;
  std::string k = fmt::format("{}|{}|{}|", s.backendState, tf(s.wantRunning), s.error);
  if (s.self) k += s.self->name + s.self->ipv4;
  for (const Peer& p : s.peers) {
    auto step = static_cast<long long>(std::trunc(p.latencyMs / kLatencyStepMs));
    k += fmt::format("|{} {} {} {} {} {} routes={}", p.name, p.ipv4, p.path, tf(p.online), step, tf(p.exitNode),
                     tf(!p.routes.empty()));
  }
  k += fmt::format("|exit={}|offer={}|reject={}|strict={}", s.routing.choices.exitNode,
                   tf(s.routing.choices.advertiseExitNode), tf(s.routing.choices.rejectRoutes),
                   tf(s.routing.choices.exitNodeStrict));
  if (s.update)
    k += fmt::format("|update={} {} {} {}", s.update->latest, tf(s.update->available), s.update->state,
                     s.update->unsupported);
  k += "|problem=" + s.routingProblem;
  // The rest of the map is posted back with every routing choice.
  k += "|routing=" + json::compact(s.routing.map);
  return k;
}

std::string stateLabel(const std::string& st) {
  if (st == "Running") return "Connected";
  if (st == "Starting") return "Connecting…";
  if (st == "Stopped") return "Disconnected";
  if (st == "LoggingIn") return "Waiting for you to log in…";
  if (st == "NeedsLogin") return "Logged out";
  if (st == "NeedsApproval") return "Waiting for approval";
  return "";
}

bool connectedLike(const std::string& st) {
  return st == "Running" || st == "Starting" || st == "Stopped" || st == "NeedsApproval";
}

std::string peerLabel(const Peer& p) {
  std::string how;
  if (p.path == "direct" && p.latencyMs > 0) {
    how = fmt::format("direct, {:.0f} ms", p.latencyMs);
  } else if (p.path == "direct") {
    how = "direct";
  } else if (p.path == "relay") {
    how = "relayed";
  } else {
    how = p.online ? "connecting" : "offline";
  }
  return fmt::format("{}  {}  ({})", p.name, p.ipv4, how);
}

std::string shorten(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  return std::string(base::cutUTF8(s, max - 1)) + "…";
}

std::vector<std::string> wrap(const std::string& s, size_t max) {
  std::vector<std::string> out;
  std::string cur;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t end = s.find(' ', pos);
    if (end == std::string::npos) end = s.size();
    // "…" takes three bytes where shorten cuts one.
    std::string word = shorten(s.substr(pos, end - pos), max - 2);
    pos = end + 1;
    if (word.empty()) continue;
    if (!cur.empty() && cur.size() + 1 + word.size() > max) {
      out.push_back(std::move(cur));
      cur.clear();
    }
    cur += (cur.empty() ? "" : " ") + word;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string upperFirst(const std::string& s) {
  if (s.empty()) return s;
  auto r = base::detail::decodeUtf8(s);
  if (!r.valid) return s;
  char buf[8];
  int n = g_unichar_to_utf8(g_unichar_toupper(gunichar(r.rune)), buf);
  return std::string(buf, size_t(n)) + s.substr(size_t(r.size));
}

}  // namespace vintrel::tray
