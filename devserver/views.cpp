#include "devserver/views.h"

#include <algorithm>

#include "base/table.h"
#include "base/text.h"

namespace vintrel::devserver {

namespace json = base::json;

namespace {

// Longer cells (commands, paths) are cut, so one row can't push the rest
// off the screen.
constexpr size_t kCellMaxBytes = 48;

// Text as one cell: control characters (a terminal would act on them)
// become blanks, bytes that aren't UTF-8 U+FFFD, a long text is cut.
std::string cell(std::string_view s) {
  std::string out = base::toValidUTF8(s);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  if (out.size() > kCellMaxBytes) out = std::string(base::cutUTF8(out, kCellMaxBytes - 3)) + "…";
  return out.empty() ? "-" : out;
}

std::string text(const Json& obj, std::string_view key) { return json::stringOr(obj, key); }

std::string joined(const Json& list) {
  std::string out;
  if (!list.is_array()) return out;
  for (const auto& v : list) {
    if (!out.empty()) out += ", ";
    out += v.is_string() ? v.get<std::string>() : v.dump();
  }
  return out;
}

// A time to the second, "never" for the zero time.
std::string when(const std::string& rfc3339) {
  auto t = base::parseRFC3339(rfc3339);
  if (!t) return rfc3339;
  if (base::isZeroTime(*t)) return "never";
  return base::formatRFC3339Seconds(*t, true);
}

std::string table(std::vector<std::string> header, const std::vector<std::vector<std::string>>& rows) {
  base::TableWriter tw;
  tw.row(std::move(header));
  for (const auto& r : rows) {
    std::vector<std::string> cells;
    for (const auto& c : r) cells.push_back(cell(c));
    tw.row(std::move(cells));
  }
  return tw.str();
}

std::string machineState(const Json& m) {
  std::string s = json::boolOr(m, "online") ? "online" : "offline";
  if (json::boolOr(m, "pending")) s += ", waiting for approval";
  if (json::boolOr(m, "expired")) s += ", key expired";
  if (json::boolOr(m, "signedOut")) s += ", signed out";
  return s;
}

std::string loginState(const Json& l) {
  if (json::boolOr(l, "approved")) return "approved";
  return json::boolOr(l, "expired") ? "expired" : "waiting";
}

std::string askedBy(const Json& r) {
  if (!json::boolOr(r, "local")) return "dashboard";
  std::string agent = text(r, "agent").empty() ? "an agent" : text(r, "agent");
  return fmt::format("{} on {} ({})", agent, text(r, "via"), text(r, "requester"));
}

std::string decided(const Json& r) {
  std::string by = text(r, "decidedBy");
  if (!by.empty() && !text(r, "decidedOn").empty()) by += " on " + text(r, "decidedOn");
  return by;
}

std::string exitCode(const Json& r) {
  const Json* res = json::getObject(r, "result");
  if (!res) return "";
  auto code = json::getInt(*res, "exitCode");
  return code ? std::to_string(*code) : "";
}

}  // namespace

std::string machinesTable(const Json& machines) {
  if (!machines.is_array() || machines.empty()) return "No machines.\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& m : machines) {
    const Json* peer = json::getObject(m, "peer");
    Json approved = peer ? peer->value("routes", Json::array()) : Json::array();
    Json waiting = Json::array();
    if (const Json* req = json::getObject(m, "lastRequest"))
      if (const Json* offered = json::getArray(*req, "routes"))
        for (const auto& r : *offered)
          if (std::find(approved.begin(), approved.end(), r) == approved.end()) waiting.push_back(r);
    rows.push_back({text(m, "name"), text(m, "ipv4"), text(m, "user"), text(m, "os"), machineState(m),
                    when(text(m, "lastSeen")), joined(approved), joined(waiting)});
  }
  return table({"NAME", "ADDRESS", "USER", "OS", "STATE", "LAST SEEN", "ROUTES", "WAITING"}, rows);
}

std::string loginsTable(const Json& logins) {
  if (!logins.is_array() || logins.empty()) return "No sign-ins.\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& l : logins)
    rows.push_back({text(l, "id"), text(l, "hostname"), loginState(l), text(l, "user"), text(l, "machine"),
                    when(text(l, "expiresAt"))});
  return table({"ID", "HOST", "STATE", "USER", "MACHINE", "EXPIRES"}, rows);
}

std::string agentRequestsTable(const Json& requests) {
  if (!requests.is_array() || requests.empty()) return "No agent requests.\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : requests) {
    std::string what = text(r, "kind") == "run" ? text(r, "command") : text(r, "path");
    rows.push_back({text(r, "id"), text(r, "machine"), askedBy(r), text(r, "kind"), what, text(r, "state"),
                    decided(r), when(text(r, "createdAt")), exitCode(r)});
  }
  return table({"ID", "MACHINE", "ASKED BY", "KIND", "WHAT", "STATE", "DECIDED BY", "ASKED", "EXIT"}, rows);
}

std::string personTable(const Json& person) {
  std::string user = cell(text(person, "user"));
  const Json* machines = json::getArray(person, "machines");
  const Json* logins = json::getArray(person, "logins");
  return fmt::format("Machines of {}:\n{}\nSign-ins of {}:\n{}", user, machinesTable(machines ? *machines : Json()),
                     user, loginsTable(logins ? *logins : Json()));
}

}  // namespace vintrel::devserver
