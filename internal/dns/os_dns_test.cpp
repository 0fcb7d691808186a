#include "dns/os_dns.h"

#include <gtest/gtest.h>

namespace vintrel::dns {
namespace {

// Records every command and fails the ones whose first argument is failOn.
struct recorder {
  std::vector<std::string> lines;
  std::string failOn;
  base::Runner runner() {
    return [this](const base::Context&, const base::Command& c) -> base::Result<base::ProcessResult> {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      lines.push_back(line);
      base::ProcessResult r;
      r.exitCode = !c.args.empty() && c.args[0] == failOn ? 1 : 0;
      if (r.exitCode) r.output = "Failed to set DNS configuration: Link velmora0 not known.\n";
      return r;
    };
  }
};

osDNS example() {
  osDNS p;
  p.domain = "example.net";
  p.aliases = {"corp.example"};
  p.resolver = *netip::Addr::parse("100.64.0.1");
  p.apps = {"app.example.com"};
  p.forwards = {"apps.example.org"};
  p.routeDomains = {"lan.example"};
  p.searchDomains = {"corp.example", "search.example"};
  p.allQueries = true;
  return p;
}

TEST(OSDNS, KeyHoldsEveryField) {
  EXPECT_EQ(example().key(),
            "example.net|corp.example|100.64.0.1|app.example.com|apps.example.org|lan.example|corp.example,"
            "search.example|1");
  osDNS empty;
  empty.domain = "example.net";
  empty.resolver = *netip::Addr::parse("100.64.0.1");
  EXPECT_EQ(empty.key(), "example.net||100.64.0.1|||||0");
}

TEST(OSDNS, NameCheck) {
  struct Case {
    const char* name;
    bool ok;
  };
  Case cases[] = {{"app.example.com", true}, {"App.example.com", false}, {"a_b.example", false},
                  {"a b", false},           {"--help", false},          {"-x.example", false},
                  {"", false},              {"x-.example", false},      {"caf\xc3\xa9.example", false}};
  for (const auto& c : cases) EXPECT_EQ(osName(c.name), c.ok) << c.name;
}

TEST(Resolved, AppliesThePlanToTheLink) {
  recorder rec;
  resolvedConfigurator os{base::Logger()};
  os.runner = rec.runner();
  os.present = [] { return true; };
  ASSERT_TRUE(os.setDNS("velmora0", example()));
  EXPECT_EQ(rec.lines, (std::vector<std::string>{
                           "/usr/bin/resolvectl dns velmora0 100.64.0.1",
                           "/usr/bin/resolvectl domain velmora0 example.net ~corp.example ~app.example.com "
                           "~lan.example ~apps.example.org corp.example search.example ~.",
                           "/usr/bin/resolvectl default-route velmora0 yes",
                           "/usr/bin/resolvectl flush-caches",
                       }));

  rec.lines.clear();
  os.clearDNS("velmora0");
  EXPECT_EQ(rec.lines, (std::vector<std::string>{"/usr/bin/resolvectl revert velmora0",
                                                 "/usr/bin/resolvectl flush-caches"}));
}

TEST(Resolved, StopsAtTheFirstFailure) {
  recorder rec;
  rec.failOn = "domain";
  resolvedConfigurator os{base::Logger()};
  os.runner = rec.runner();
  os.present = [] { return true; };
  auto r = os.setDNS("velmora0", example());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exit status 1: Failed to set DNS configuration"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(rec.lines.size(), 2u);

  rec.lines.clear();
  EXPECT_FALSE(os.setDNS("-x", example()));
  EXPECT_FALSE(os.setDNS("a/b", example()));
  EXPECT_TRUE(rec.lines.empty());
}

TEST(Resolved, WithoutResolvedLogsOnceAndChangesNothing) {
  resetResolvedNotice();
  recorder rec;
  std::vector<std::string> logs;
  resolvedConfigurator os{base::Logger([&](std::string_view l) { logs.emplace_back(l); })};
  os.runner = rec.runner();
  os.present = [] { return false; };
  EXPECT_TRUE(os.setDNS("velmora0", example()));
  EXPECT_TRUE(os.setDNS("velmora0", example()));
  os.clearDNS("velmora0");
  EXPECT_TRUE(rec.lines.empty());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("DNS: systemd-resolved is not running", 0), 0u) << logs[0];
}

}  // namespace
}  // namespace vintrel::dns
