#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "base/files.h"
#include "base/text.h"
#include "hostfw/hostfw.h"

namespace vintrel::hostfw {

std::string root = "/";
base::Runner runner;

namespace json = base::json;

namespace {

std::string under(std::string_view path) {
  std::string r = root;
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

// A program's standard output, or nullopt when it didn't run or failed.
std::optional<std::string> quiet(const std::string& program, std::vector<std::string> args) {
  base::Command cmd{program, std::move(args)};
  cmd.timeout = kProbeTimeout;
  auto r = (runner ? runner : base::systemRunner())(base::Context::background(), cmd);
  if (!r || !r->success()) return std::nullopt;
  return r->output;
}

// Whether an expression list holds a drop or reject verdict.
bool dropsOrRejects(const json::Value& exprs) {
  if (!exprs.is_array()) return false;
  for (const auto& e : exprs)
    if (e.is_object() && (e.contains("drop") || e.contains("reject"))) return true;
  return false;
}

}  // namespace

std::optional<bool> ufwEnabled(const std::string& conf) {
  std::optional<bool> on;
  std::istringstream in(conf);
  for (std::string line; std::getline(in, line);) {
    std::string_view l = base::trimSpace(line);
    if (!l.starts_with("ENABLED=")) continue;
    std::string v(l.substr(8));
    std::erase(v, '"');
    on = v == "yes";
  }
  return on;
}

std::optional<bool> nftFilters(const json::Value& ruleset, const std::vector<std::string>& ownTables) {
  const json::Value* items = json::getArray(ruleset, "nftables");
  if (!items) return std::nullopt;
  auto own = [&](const json::Value& o) {
    return json::stringOr(o, "family") == "inet" &&
           std::find(ownTables.begin(), ownTables.end(), json::stringOr(o, "table")) != ownTables.end();
  };
  // Base chains on the input hook, and whether one drops by policy.
  std::vector<std::pair<std::string, std::string>> inputChains;  // (family table, name)
  bool on = false;
  for (const auto& it : *items) {
    const json::Value* c = json::getObject(it, "chain");
    if (!c || own(*c) || json::stringOr(*c, "hook") != "input") continue;
    inputChains.emplace_back(json::stringOr(*c, "family") + " " + json::stringOr(*c, "table"), json::stringOr(*c, "name"));
    if (json::stringOr(*c, "policy") == "drop") on = true;
  }
  for (const auto& it : *items) {
    const json::Value* r = json::getObject(it, "rule");
    if (!r || own(*r)) continue;
    std::pair<std::string, std::string> key{json::stringOr(*r, "family") + " " + json::stringOr(*r, "table"),
                                            json::stringOr(*r, "chain")};
    if (std::find(inputChains.begin(), inputChains.end(), key) == inputChains.end()) continue;
    if (const json::Value* e = json::getMember(*r, "expr"); e && dropsOrRejects(*e)) on = true;
  }
  return on;
}

State Detect(const std::vector<std::string>& ownTables) {
  if (::access(under(kFirewallCmd).c_str(), X_OK) == 0) {
    if (auto out = quiet(kFirewallCmd, {"--state"}); out && base::trimSpace(*out) == "running")
      return State{"firewalld", true, true};
  }
  if (auto conf = base::readFile(under("/etc/ufw/ufw.conf"))) {
    if (ufwEnabled(*conf) == true) return State{"ufw", true, true};
  }
  auto out = quiet(kNft, {"-j", "list", "ruleset"});
  if (!out) return State{};
  auto doc = json::parse(*out);
  if (!doc) return State{};
  auto on = nftFilters(*doc, ownTables);
  if (!on) return State{};
  return State{"nftables", *on, true};
}

}  // namespace vintrel::hostfw
