#include "devserver/views.h"

#include <gtest/gtest.h>

namespace vintrel::devserver {
namespace {

Json machine(Json fields) {
  Json m{{"name", "laptop"},     {"ipv4", "100.64.0.1"}, {"user", "ann@example.com"}, {"os", "linux"},
         {"online", true},       {"pending", false},     {"expired", false},          {"signedOut", false},
         {"lastSeen", "2024-05-01T12:00:03.25Z"}, {"peer", Json::object()}, {"lastRequest", Json::object()}};
  for (auto it = fields.begin(); it != fields.end(); ++it) m[it.key()] = it.value();
  return m;
}

// A table's rows, each cut into cells at the runs of two or more blanks
// that line the columns up.
std::vector<std::vector<std::string>> cells(const std::string& table) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < table.size()) {
    size_t nl = table.find('\n', at);
    std::string line = table.substr(at, nl - at);
    at = nl == std::string::npos ? table.size() : nl + 1;
    std::vector<std::string> row;
    size_t i = 0;
    while (i < line.size()) {
      size_t gap = line.find("  ", i);
      row.push_back(line.substr(i, gap - i));
      if (gap == std::string::npos) break;
      i = line.find_first_not_of(' ', gap);
    }
    rows.push_back(row);
  }
  return rows;
}

using Row = std::vector<std::string>;

TEST(ViewsTest, MachinesShowStateAndRoutesApprovedApartFromWaiting) {
  struct Case {
    const char* name;
    Json fields;
    Row row;
  } cases[] = {
      {"online, nothing offered", Json::object(),
       {"laptop", "100.64.0.1", "ann@example.com", "linux", "online", "2024-05-01T12:00:03Z", "-", "-"}},
      {"offers waiting", Json{{"lastRequest", {{"routes", {"10.77.0.0/24", "0.0.0.0/0"}}}}},
       {"laptop", "100.64.0.1", "ann@example.com", "linux", "online", "2024-05-01T12:00:03Z", "-",
        "10.77.0.0/24, 0.0.0.0/0"}},
      {"one approved, one waiting",
       Json{{"peer", {{"routes", {"10.77.0.0/24"}}}}, {"lastRequest", {{"routes", {"10.77.0.0/24", "0.0.0.0/0"}}}}},
       {"laptop", "100.64.0.1", "ann@example.com", "linux", "online", "2024-05-01T12:00:03Z", "10.77.0.0/24",
        "0.0.0.0/0"}},
      {"approved without an offer", Json{{"peer", {{"routes", {"10.1.0.0/16"}}}}},
       {"laptop", "100.64.0.1", "ann@example.com", "linux", "online", "2024-05-01T12:00:03Z", "10.1.0.0/16", "-"}},
      {"never seen, waiting for approval",
       Json{{"online", false}, {"pending", true}, {"lastSeen", "0001-01-01T00:00:00Z"}},
       {"laptop", "100.64.0.1", "ann@example.com", "linux", "offline, waiting for approval", "never", "-", "-"}},
      {"expired and signed out", Json{{"online", false}, {"expired", true}, {"signedOut", true}},
       {"laptop", "100.64.0.1", "ann@example.com", "linux", "offline, key expired, signed out",
        "2024-05-01T12:00:03Z", "-", "-"}},
      // A terminal would act on control characters of a machine's own words.
      {"no user, control characters", Json{{"user", ""}, {"os", "li\x1b[2Jnux\r\n"}},
       {"laptop", "100.64.0.1", "-", "li [2Jnux", "online", "2024-05-01T12:00:03Z", "-", "-"}},
  };
  for (const auto& c : cases) {
    auto rows = cells(machinesTable(Json::array({machine(c.fields)})));
    ASSERT_EQ(rows.size(), 2u) << c.name;
    EXPECT_EQ(rows[0], (Row{"NAME", "ADDRESS", "USER", "OS", "STATE", "LAST SEEN", "ROUTES", "WAITING"})) << c.name;
    EXPECT_EQ(rows[1], c.row) << c.name;
  }
}

TEST(ViewsTest, ColumnsLineUpUnderTheirHeaders) {
  std::string out = machinesTable(Json::array({machine(Json{{"name", "a"}}), machine(Json{{"name", "a-long-name"}})}));
  EXPECT_EQ(out.substr(0, out.find('\n')),
            "NAME         ADDRESS     USER             OS     STATE   LAST SEEN             ROUTES  WAITING");
  EXPECT_NE(out.find("\na            100.64.0.1  "), std::string::npos) << out;
  EXPECT_NE(out.find("\na-long-name  100.64.0.1  "), std::string::npos) << out;
}

TEST(ViewsTest, EmptyListsSaySo) {
  EXPECT_EQ(machinesTable(Json::array()), "No machines.\n");
  EXPECT_EQ(loginsTable(Json::array()), "No sign-ins.\n");
  EXPECT_EQ(agentRequestsTable(Json::array()), "No agent requests.\n");
  EXPECT_EQ(personTable(Json{{"user", "bob@example.com"}, {"machines", Json::array()}, {"logins", Json::array()}}),
            "Machines of bob@example.com:\nNo machines.\n\nSign-ins of bob@example.com:\nNo sign-ins.\n");
}

TEST(ViewsTest, Logins) {
  Json logins = Json::array({
      Json{{"id", "a1"}, {"hostname", "tablet"}, {"approved", true}, {"expired", false}, {"user", "ann@example.com"},
           {"machine", "tablet"}, {"expiresAt", "2024-05-01T12:10:00Z"}},
      Json{{"id", "b2"}, {"hostname", "phone"}, {"approved", false}, {"expired", false}, {"user", ""},
           {"machine", ""}, {"expiresAt", "2024-05-01T12:10:00Z"}},
      Json{{"id", "c3"}, {"hostname", "old"}, {"approved", false}, {"expired", true}, {"user", ""},
           {"machine", ""}, {"expiresAt", "2024-05-01T11:00:00Z"}},
  });
  EXPECT_EQ(loginsTable(logins),
            "ID  HOST    STATE     USER             MACHINE  EXPIRES\n"
            "a1  tablet  approved  ann@example.com  tablet   2024-05-01T12:10:00Z\n"
            "b2  phone   waiting   -                -        2024-05-01T12:10:00Z\n"
            "c3  old     expired   -                -        2024-05-01T11:00:00Z\n");
}

TEST(ViewsTest, AgentRequestsSayWhoAskedWhatAndWhatBecameOfIt) {
  Json requests = Json::array({
      Json{{"id", "ar-1"}, {"kind", "run"}, {"command", std::string(60, 'x')}, {"machine", "desktop"}, {"via", "laptop"},
           {"agent", "Claude"}, {"requester", "ann@example.com"}, {"state", "approved"}, {"decidedBy", "ann@example.com"},
           {"decidedOn", "phone"}, {"createdAt", "2024-05-01T12:00:00.5Z"}, {"local", true},
           {"result", {{"exitCode", 0}}}},
      Json{{"id", "aj-2"}, {"kind", "read"}, {"path", "/etc/hostname"}, {"machine", "laptop"}, {"via", ""},
           {"requester", "ann@example.com"}, {"state", "approved"}, {"decidedBy", "dashboard"},
           {"createdAt", "2024-05-01T12:01:00Z"}, {"result", nullptr}},
      Json{{"id", "ar-3"}, {"kind", "info"}, {"machine", "desktop"}, {"via", "laptop"}, {"requester", "ann@example.com"},
           {"state", "pending"}, {"createdAt", "2024-05-01T12:02:00Z"}, {"local", true}, {"result", nullptr}},
  });
  auto rows = cells(agentRequestsTable(requests));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (Row{"ID", "MACHINE", "ASKED BY", "KIND", "WHAT", "STATE", "DECIDED BY", "ASKED", "EXIT"}));
  // A long command is cut.
  EXPECT_EQ(rows[1], (Row{"ar-1", "desktop", "Claude on laptop (ann@example.com)", "run", std::string(45, 'x') + "…",
                          "approved", "ann@example.com on phone", "2024-05-01T12:00:00Z", "0"}));
  EXPECT_EQ(rows[2], (Row{"aj-2", "laptop", "dashboard", "read", "/etc/hostname", "approved", "dashboard",
                          "2024-05-01T12:01:00Z", "-"}));
  EXPECT_EQ(rows[3], (Row{"ar-3", "desktop", "an agent on laptop (ann@example.com)", "info", "-", "pending", "-",
                          "2024-05-01T12:02:00Z", "-"}));
}

}  // namespace
}  // namespace vintrel::devserver
