#include "dns/resolver.h"

#include <gtest/gtest.h>

#include "dns/testutil_test.h"

namespace vintrel::dns {
namespace {

using namespace testing;

netip::Addr ip(std::string_view s) { return *netip::Addr::parse(s); }

// The network of the examples: domain example.net with the alias
// corp.example, machines and services, and app names.
std::unique_ptr<devuzIRU> network(std::optional<Settings> dns = Settings{{}, {}, {"corp.example"}}) {
  auto r = std::make_unique<devuzIRU>(base::Logger());
  r->setRecords("Example.Net",
                {{"self", "100.64.0.1"},
                 {"Laptop", "100.64.0.7"},
                 {"outside", "192.0.2.9"},
                 {"garbled", "not an address"},
                 {"", "100.64.0.10"},
                 {"two.labels", "100.64.0.11"},
                 {"db", "100.64.0.12"}},
                {{"db", "100.100.0.5"}});
  r->setApps({{"app.example.com", {ip("198.51.100.1"), ip("198.51.100.2")}},
              {"empty.example.com", {}},
              {"App.Upper.com", {ip("198.51.100.3")}}});
  r->setForwarding(dns, ip("100.64.0.1"));
  return r;
}

TEST(Resolver, AnswersFromTables) {
  auto r = network();
  struct Case {
    const char* name;
    std::string question;
    uint16_t type;
    uint8_t rcode;
    std::vector<std::string> addrs;
  };
  Case cases[] = {
      {"full name", "laptop.example.net", kTypeA, kNoError, {"100.64.0.7"}},
      {"mixed case with root dot", "LAPTOP.Example.Net.", kTypeA, kNoError, {"100.64.0.7"}},
      {"single label", "laptop", kTypeA, kNoError, {"100.64.0.7"}},
      {"this machine", "self.example.net", kTypeA, kNoError, {"100.64.0.1"}},
      {"ANY", "laptop.example.net", kTypeANY, kNoError, {"100.64.0.7"}},
      {"AAAA of a known name", "laptop.example.net", 28, kNoError, {}},
      {"unknown inside the domain", "nothere.example.net", kTypeA, kNXDomain, {}},
      {"unknown single label", "nothere", kTypeA, kNXDomain, {}},
      {"the bare domain", "example.net", kTypeA, kNXDomain, {}},
      {"under an alias", "laptop.corp.example", kTypeA, kNoError, {"100.64.0.7"}},
      {"the alias itself", "corp.example", kTypeA, kNXDomain, {}},
      {"outside with no upstream", "example.com", kTypeA, kRefused, {}},
      {"machine outside the mesh range", "outside.example.net", kTypeA, kNXDomain, {}},
      {"unreadable address", "garbled.example.net", kTypeA, kNXDomain, {}},
      {"name with a dot is no label", "two.labels.example.net", kTypeA, kNXDomain, {}},
      {"service wins over a machine", "db.example.net", kTypeA, kNoError, {"100.100.0.5"}},
      {"app name", "app.example.com", kTypeA, kNoError, {"198.51.100.1", "198.51.100.2"}},
      {"app name without addresses", "empty.example.com", kTypeA, kNoError, {}},
      {"app name with upper case is not taken", "app.upper.com", kTypeA, kRefused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = query(c.question, c.type);
    auto rep = r->respond(q);
    ASSERT_TRUE(rep);
    EXPECT_EQ(rcodeOf(*rep), c.rcode);
    EXPECT_EQ(addrTexts(*rep), c.addrs);
    EXPECT_EQ(flagsOf(*rep) & ~0xf, kFlagQR | kFlagAA | kFlagRD);  // AA set, RA clear
    EXPECT_TRUE(answers(q, *rep));
  }
}

TEST(Resolver, NoReplyToWhatIsNoQuery) {
  auto r = network();
  auto noQuestion = query("laptop.example.net");
  noQuestion[5] = 0;
  auto response = query("laptop.example.net", kTypeA, 1, kFlagQR);
  EXPECT_FALSE(r->respond(noQuestion));
  EXPECT_FALSE(r->respond(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(r->respond(response));
  // Another opcode than a query: NOTIMP.
  auto notify = query("laptop.example.net", kTypeA, 1, 4 << 11);
  auto rep = r->respond(notify);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rcodeOf(*rep), kNotImp);
}

TEST(Resolver, EscapedDotIsNoLabelBoundary) {
  auto r = network();
  // One label "laptop.example" under net: not the machine.
  std::vector<uint8_t> q = query("x");
  q.resize(12);
  q.push_back(14);
  for (char c : std::string("laptop.example")) q.push_back(static_cast<uint8_t>(c));
  putName(q, "net");
  put16(q, kTypeA);
  put16(q, kClassIN);
  auto rep = r->respond(q);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rcodeOf(*rep), kRefused);
}

TEST(Resolver, LongAppListIsCutForUDP) {
  auto r = network();
  std::vector<netip::Addr> many;
  for (int i = 0; i < 100; i++) many.push_back(netip::Addr::v4(198, 51, 100, static_cast<uint8_t>(i)));
  r->setApps({{"big.example.com", many}});
  std::vector<uint8_t> out(4096);
  auto q = query("big.example.com");
  auto d = r->decide(q, out, true);
  ASSERT_LE(d.len, 512u);
  out.resize(d.len);
  EXPECT_TRUE(flagsOf(out) & kFlagTC);
  // Over TCP (no limit) all of them.
  auto full = r->respond(q);
  EXPECT_EQ(aRecords(*full).size(), 100u);
}

// The name of a reply's PTR answer ("" for none).
std::string ptrText(std::span<const uint8_t> m) {
  auto q = parseQuery(m);
  if (!q || (m[6] << 8 | m[7]) == 0) return "";
  size_t off = q->questionEnd + 2;  // the owner: a pointer to the question
  if (off + 10 > m.size() || (m[off] << 8 | m[off + 1]) != kTypePTR) return "";
  std::string out;
  for (size_t i = off + 10; i < m.size() && m[i] != 0; i += m[i] + 1) {
    if (!out.empty()) out += '.';
    out.append(reinterpret_cast<const char*>(&m[i + 1]), m[i]);
  }
  return out;
}

// Reverse names of the mesh's range are answered here and never passed on,
// not even with upstreams for every name (a slow one made every ping wait).
TEST(Resolver, ReverseNamesOfTheMeshAreServedHere) {
  auto r = network(Settings{{"192.0.2.53"}, {}, {}});
  r->setMachineNameservers({"192.0.2.54"}, ip("100.64.0.1"), true);
  struct Case {
    const char* name;
    std::string question;
    uint16_t type;
    uint8_t rcode;
    std::string ptr;
  };
  Case cases[] = {
      {"a machine", "7.0.64.100.in-addr.arpa", kTypePTR, kNoError, "laptop.example.net"},
      {"this machine", "1.0.64.100.in-addr.arpa.", kTypePTR, kNoError, "self.example.net"},
      {"upper case", "7.0.64.100.IN-ADDR.ARPA", kTypePTR, kNoError, "laptop.example.net"},
      {"ANY", "7.0.64.100.in-addr.arpa", kTypeANY, kNoError, "laptop.example.net"},
      {"a service's address", "5.0.100.100.in-addr.arpa", kTypePTR, kNoError, "db.example.net"},
      {"another type of a known name", "7.0.64.100.in-addr.arpa", kTypeA, kNoError, ""},
      {"an address no machine has", "99.0.64.100.in-addr.arpa", kTypePTR, kNXDomain, ""},
      {"a machine whose name is no label", "11.0.64.100.in-addr.arpa", kTypePTR, kNXDomain, ""},
      {"the top of the range", "1.255.127.100.in-addr.arpa", kTypePTR, kNXDomain, ""},
      {"a zone of the range", "64.100.in-addr.arpa", kTypePTR, kNXDomain, ""},
      {"a longer name in the zone", "x.7.0.64.100.in-addr.arpa", kTypePTR, kNXDomain, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = query(c.question, c.type);
    std::vector<uint8_t> out(4096);
    auto d = r->decide(q, out, true);
    ASSERT_FALSE(d.slow) << "passed on to an upstream";
    out.resize(d.len);
    ASSERT_GE(out.size(), kHeaderLen);
    EXPECT_EQ(rcodeOf(out), c.rcode);
    EXPECT_EQ(ptrText(out), c.ptr);
    EXPECT_EQ(flagsOf(out) & ~0xf, kFlagQR | kFlagAA | kFlagRD);
    EXPECT_TRUE(answers(q, out));
    EXPECT_EQ(*r->answer(q), out) << "the tables alone answer alike";
  }
  // Reverse names outside the range are the upstreams' to answer.
  for (const char* name : {"1.0.63.100.in-addr.arpa", "1.0.128.100.in-addr.arpa", "1.0.064.100.in-addr.arpa",
                           "100.in-addr.arpa", "1.0.0.10.in-addr.arpa"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> out(4096);
    auto d = r->decide(query(name, kTypePTR), out, true);
    ASSERT_TRUE(d.slow);
    EXPECT_EQ(d.slow->kind, handOff::kForward);
  }
}

TEST(ServerAddr, Cases) {
  struct Case {
    const char* text;
    std::string want;  // empty: not usable
  };
  Case cases[] = {
      {"192.0.2.53", "192.0.2.53:53"},
      {"192.0.2.53:5353", "192.0.2.53:5353"},
      {"[2001:db8::53]", "[2001:db8::53]:53"},
      {"[2001:db8::53]:5353", "[2001:db8::53]:5353"},
      {"2001:db8::53", "[2001:db8::53]:53"},
      {"::ffff:192.0.2.53", "192.0.2.53:53"},
      {"dns.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ap = serverAddr(c.text);
    EXPECT_EQ(ap ? ap->string() : "", c.want);
  }
}

TEST(Forwarding, UpstreamsByLongestRouteDomain) {
  auto r = network(Settings{{"198.51.100.53", "100.64.0.1:5353"},
                            {{"corp.example", {"192.0.2.53"}},
                             {"example", {"192.0.2.54"}},
                             {"x.corp.example", {"100.64.0.1"}},
                             {"Lab.Example", {"192.0.2.55"}}},
                            {}});
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  Case cases[] = {
      {"a.b.corp.example", {"192.0.2.53:53"}},
      {"corp.example", {"192.0.2.53:53"}},
      {"xcorp.example", {"192.0.2.54:53"}},
      {"y.example", {"192.0.2.54:53"}},
      // Its only upstream is this node: the route is gone.
      {"a.x.corp.example", {"192.0.2.53:53"}},
      {"host.lab.example", {"192.0.2.55:53"}},
      // The node's own address is dropped whatever its port.
      {"example.com", {"198.51.100.53:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const auto& u : r->upstreams(c.name)) got.push_back(u.string());
    EXPECT_EQ(got, c.want);
  }
  // An unknown name inside the domain is not forwarded.
  auto rep = r->respond(query("nothere.example.net"));
  ASSERT_TRUE(rep);
  EXPECT_EQ(rcodeOf(*rep), kNXDomain);
}

TEST(ForwardFor, LongestWildcardDomain) {
  auto r = network();
  r->setForwards({{"apps.example.org", ip("100.64.0.20")},
                  {"b.apps.example.org", ip("100.64.0.21")},
                  {"Bad.Example.org", ip("100.64.0.22")}});
  EXPECT_EQ(r->forwardFor("apps.example.org"), ip("100.64.0.20"));
  EXPECT_EQ(r->forwardFor("x.apps.example.org."), ip("100.64.0.20"));
  EXPECT_EQ(r->forwardFor("x.b.apps.example.org"), ip("100.64.0.21"));
  EXPECT_FALSE(r->forwardFor("xapps.example.org"));
  EXPECT_FALSE(r->forwardFor("bad.example.org"));
}

}  // namespace
}  // namespace vintrel::dns
