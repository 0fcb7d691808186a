#include "client/routing.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "client/json_file.h"
#include "client/json_util.h"
#include "client/route_plan.h"
#include "client/state.h"

namespace vintrel::client {

namespace json = base::json;

namespace {

std::string join(const std::vector<std::string>& l, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) out += sep;
    out += l[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> Prefs::Advertised() const {
  std::vector<std::string> out = advertiseRoutes;
  if (advertiseExitNode) out.push_back(kDefaultRoute);
  return out;
}

std::string Prefs::signature() const {
  return fmt::format("{}|{}|{} {}", join(Advertised(), ","), exitNode, rejectRoutes, exitNodeStrict);
}

base::Result<std::vector<std::string>> ParseRoutes(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view piece = base::trimSpace(text.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto p = parsePrefix(piece);
    if (!p || !p->addr.is4()) return base::failf("route {}: write it like 192.168.1.0/24", base::quote(piece));
    if (p->masked() != *p) return base::failf("route {}: use the network address, {}", *p, p->masked());
    if (p->bits == 0) return base::failf("use --advertise-exit-node to offer this machine as an exit node");
    if (overlaps(*p, meshRange())) return base::failf("route {} overlaps the vintrel's own addresses", *p);
    out.push_back(p->string());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

base::Result<Prefs> Prefs::Clean() const {
  Prefs c = *this;
  VASSIGN(c.advertiseRoutes, ParseRoutes(join(advertiseRoutes, ",")));
  c.exitNode = std::string(base::trimSpace(exitNode));
  bool control = std::any_of(c.exitNode.begin(), c.exitNode.end(), [](char ch) {
    auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
  if (c.exitNode.size() > kMaxExitNodeLen || control)
    return base::failf("exit node must be a machine name or address");
  return c;
}

json::Value Prefs::toJSON() const {
  json::Value v = json::Value::object();
  if (!advertiseRoutes.empty()) {
    json::Value a = json::Value::array();
    for (const auto& r : advertiseRoutes) a.push_back(r);
    v["advertiseRoutes"] = std::move(a);
  }
  if (advertiseExitNode) v["advertiseExitNode"] = true;
  if (!exitNode.empty()) v["exitNode"] = exitNode;
  if (rejectRoutes) v["rejectRoutes"] = true;
  if (exitNodeStrict) v["exitNodeStrict"] = true;
  return v;
}

// Fills p from the file's object; a member of the wrong type is skipped and
// named in the error, so the other members still count.
base::Status decodePrefs(const json::Value& v, Prefs& p) {
  jsonutil::strictMembers m(v);
  if (const json::Value* routes = m.present("advertiseRoutes")) {
    bool ok = routes->is_array() &&
              std::all_of(routes->begin(), routes->end(), [](const json::Value& e) { return e.is_string(); });
    if (ok) {
      for (const auto& e : *routes) p.advertiseRoutes.push_back(e.get<std::string>());
    } else {
      m.bad("advertiseRoutes must be a list of texts");
    }
  }
  m.flag("advertiseExitNode", p.advertiseExitNode);
  m.text("exitNode", p.exitNode);
  m.flag("rejectRoutes", p.rejectRoutes);
  m.flag("exitNodeStrict", p.exitNodeStrict);
  return m.result();
}

LoadedPrefs LoadPrefs(const std::string& stateDir) {
  LoadedPrefs out;
  std::string path = joinPath(stateDir, kRoutingFile);
  auto v = readJSONValue(path);
  if (!v) {
    out.problem = std::move(v).error();
    return out;
  }
  if (!*v) return out;
  if (auto st = decodePrefs(**v, out.prefs); !st)
    out.problem = std::move(st).error().wrap(path);
  return out;
}

base::Status SavePrefs(const std::string& stateDir, const Prefs& p) {
  return writeJSONValue(joinPath(stateDir, kRoutingFile), p.toJSON());
}

}  // namespace vintrel::client
