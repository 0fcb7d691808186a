// UPnP: the SSDP answers taken, the services read from descriptions, the
// lenient XML reader, the SOAP body, and the lease against a fake IGD.
#include <gtest/gtest.h>

#include "portmapper/fake_router_test.h"

namespace vintrel::portmapper {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const netip::Addr kRouter = netip::Addr::v4(192, 168, 1, 1);
constexpr char kIP1[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char kPPP[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";

TEST(SSDP, LocationIsTakenOnlyFromAUsableAnswer) {
  struct testCase {
    const char* name;
    std::string answer;
    netip::Addr src;
    std::optional<std::string> want;
  };
  auto answer = [](std::string_view status, std::string_view st, std::string_view loc) {
    return fmt::format("{}\r\nCache-Control: max-age=120\r\nST: {}\r\nLocation: {}\r\n\r\n", status, st, loc);
  };
  std::vector<testCase> cases = {
      {"router's answer", answer("HTTP/1.1 200 OK", kIP1, "http://192.168.1.1:5000/rootDesc.xml"), kRouter,
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"header names in any case, blanks trimmed", "HTTP/1.1 200 OK\r\nst:   " + std::string(kPPP) + "  \r\nLOCATION:http://192.168.1.1/d.xml\r\n\r\n",
       kRouter, "http://192.168.1.1/d.xml"},
      {"location on another host", answer("HTTP/1.1 200 OK", kIP1, "http://192.168.1.7:5000/rootDesc.xml"), kRouter, {}},
      {"location by name", answer("HTTP/1.1 200 OK", kIP1, "http://router.lan:5000/rootDesc.xml"), kRouter, {}},
      {"https location", answer("HTTP/1.1 200 OK", kIP1, "https://192.168.1.1/rootDesc.xml"), kRouter, {}},
      {"other service type", answer("HTTP/1.1 200 OK", "upnp:rootdevice", "http://192.168.1.1/rootDesc.xml"), kRouter, {}},
      {"not 200", answer("HTTP/1.1 404 Not Found", kIP1, "http://192.168.1.1/rootDesc.xml"), kRouter, {}},
      {"a search, not an answer", "M-SEARCH * HTTP/1.1\r\nST: " + std::string(kIP1) + "\r\n\r\n", kRouter, {}},
      {"garbage", std::string("\0\xff\r\n\r\n", 6), kRouter, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(ssdpLocation(tc.answer, tc.src), tc.want);
  }
  EXPECT_EQ(ssdpRequest(kIP1), std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                                           "MX: 1\r\nST: ") + kIP1 + "\r\n\r\n");
}

TEST(Description, ServicesAreFoundDepthFirstOnTheDescriptionsHost) {
  const std::string loc = "http://192.168.1.1:5000/desc/root.xml";
  struct testCase {
    const char* name;
    std::string xml;
    std::vector<upnpService> want;  // empty: the "no service" error
  };
  auto svc = [](std::string_view type, std::string_view control) {
    return fmt::format("<service><serviceType>{}</serviceType><controlURL>{}</controlURL></service>", type, control);
  };
  std::vector<testCase> cases = {
      {"only under a sub-device",
       "<root><device><deviceList><device><deviceList><device><serviceList>" + svc(kIP1, "/ctl/IP") +
           "</serviceList></device></deviceList></device></deviceList></device></root>",
       {{kIP1, "http://192.168.1.1:5000/ctl/IP"}}},
      {"relative to URLBase, and to the location",
       "<root><URLBase>http://192.168.1.1:6000/base/</URLBase><device><serviceList>" + svc(kIP1, "ctl") + svc(kPPP, "../ppp") +
           "</serviceList></device></root>",
       {{kIP1, "http://192.168.1.1:6000/base/ctl"}, {kPPP, "http://192.168.1.1:6000/ppp"}}},
      {"control on another host is ignored",
       "<root><device><serviceList>" + svc(kIP1, "http://10.9.9.9/ctl") + "</serviceList></device></root>", {}},
      {"same type twice: the first in depth-first order",
       "<root><device><serviceList>" + svc(kIP1, "/first") + "</serviceList><deviceList><device><serviceList>" +
           svc(kIP1, "/second") + "</serviceList></device></deviceList></device></root>",
       {{kIP1, "http://192.168.1.1:5000/first"}}},
      {"namespaces and blanks",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><u:root xmlns:u=\"urn:x\"><u:device><u:serviceList><u:service><u:serviceType>\n " +
           std::string(kPPP) + " \n</u:serviceType><u:controlURL> /ppp </u:controlURL></u:service></u:serviceList></u:device></u:root>",
       {{kPPP, "http://192.168.1.1:5000/ppp"}}},
      {"missing end tags are supplied",
       "<root><device><serviceList>" + svc(kIP1, "/ctl") + "<service><serviceType>", {{kIP1, "http://192.168.1.1:5000/ctl"}}},
      {"a DTD defines nothing",
       "<!DOCTYPE root [<!ENTITY ctl SYSTEM \"file:///etc/passwd\">]><root><device><serviceList>" + svc(kIP1, "/c&ctl;") +
           "</serviceList></device></root>",
       {{kIP1, "http://192.168.1.1:5000/c&ctl;"}}},
      {"no mapping service", "<root><device><serviceList>" + svc("urn:x:Layer3Forwarding:1", "/l3") + "</serviceList></device></root>", {}},
      {"https control", "<root><device><serviceList>" + svc(kIP1, "https://192.168.1.1/ctl") + "</serviceList></device></root>", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = parseDescription(tc.xml, loc);
    if (tc.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "the router has no port mapping service");
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, tc.want);
    }
  }
  auto none = parseDescription("not xml at all", loc);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("device description: ")) << none.error().message();
}

TEST(Description, DeepNestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<device><deviceList>";
  EXPECT_FALSE(parseDescription("<root>" + deep, "http://192.168.1.1/"));
  std::string values;
  for (int i = 0; i < 200000; ++i) values += "<a>";
  values += "<errorCode>714</errorCode>";
  EXPECT_EQ(xmlValues(values)["errorCode"], "714");
}

TEST(XmlValues, LocalNamesToTrimmedText) {
  auto v = xmlValues(
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"x\"><s:Body><u:R><NewExternalIPAddress> 198.51.100.7 "
      "</NewExternalIPAddress><Empty>  </Empty><X>&amp;&bogus;</X><X>later</X><Open>half");
  EXPECT_EQ(v["NewExternalIPAddress"], "198.51.100.7");
  EXPECT_EQ(v.count("Empty"), 0u);
  EXPECT_EQ(v["X"], "later");
  EXPECT_EQ(v["Open"], "half");
  EXPECT_EQ(xmlValues("<a><b>&#65;&bogus;&#xZZ;</b></a>")["b"], "A&bogus;&#xZZ;");
}

TEST(Soap, BodyIsTheEnvelopeWithEscapedArguments) {
  EXPECT_EQ(soapBody(kIP1, "AddPortMapping", {{"NewRemoteHost", ""}, {"NewPortMappingDescription", "a<b>&\"\n"}}),
            "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
            "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
            "<NewPortMappingDescription>a&lt;b&gt;&amp;&#34;&#xA;</NewPortMappingDescription></u:AddPortMapping>"
            "</s:Body></s:Envelope>\r\n");
}

TEST(URLs, ReferencesResolveAndHostsCompare) {
  struct testCase {
    const char* base;
    const char* ref;
    const char* want;
  };
  for (const auto& tc : std::vector<testCase>{
           {"http://h:1/a/b/c.xml", "d", "http://h:1/a/b/d"},
           {"http://h:1/a/b/c.xml", "/d", "http://h:1/d"},
           {"http://h:1/a/b/c.xml", "../d", "http://h:1/a/d"},
           {"http://h:1/a/b/c.xml", "../../../d", "http://h:1/d"},
           {"http://h:1/a/b/c.xml", "//g:2/x", "http://g:2/x"},
           {"http://h:1/a/b/c.xml", "http://g/y/./z", "http://g/y/z"},
           {"http://h:1", "ctl", "http://h:1/ctl"},
           {"http://h:1/a", "?q=1", "http://h:1/a?q=1"},
       }) {
    EXPECT_EQ(resolveReference(tc.base, tc.ref), tc.want) << tc.base << " + " << tc.ref;
  }
  EXPECT_TRUE(sameHost("http://192.168.1.1:80/x", kRouter));
  EXPECT_TRUE(sameHost("http://192.168.1.1/x", netip::Addr::from16(kRouter.as16().data())));
  EXPECT_FALSE(sameHost("http://router/x", kRouter));
  EXPECT_FALSE(sameHost("http://192.168.1.2/x", kRouter));
}

// ---- the lease against the fake IGD ----

constexpr uint16_t kPort = 41641;

struct upnpFixture {
  base::FakeClock clock;
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<netip::Addr> seen;
  std::unique_ptr<Mapper> m;
  uint16_t closedPort;

  explicit upnpFixture(fakeIGD& igd) {
    closedPort = udpResponder([](const Bytes&) { return std::vector<Bytes>{}; }).port();
    Options o;
    o.Port = kPort;
    o.Gateway = [] { return netip::Addr::v4(127, 0, 0, 1); };
    o.Logf = base::Logger([this](std::string_view l) {
      std::lock_guard g(mu);
      lines.emplace_back(l);
    });
    o.Seen = [this] {
      std::lock_guard g(mu);
      return seen;
    };
    o.clock = &clock;
    m = Mapper::New(std::move(o));
    auto& s = m->settingsForTest();
    s.pmpPort = closedPort;  // nothing answers NAT-PMP there
    s.pmpTries = {100ms};
    s.ssdpGroup = {};
    s.ssdpPort = igd.ssdpPort();
    s.ssdpWait = 2s;
  }
  ~upnpFixture() { m->Close(); }
  std::string lastLine() {
    std::lock_guard g(mu);
    return lines.empty() ? "" : lines.back();
  }
  void startAndSettle() {
    m->Start();
    ASSERT_TRUE(clock.waitForSleepers(1));
  }
};

std::string externalIP(std::string_view ip) {
  return fmt::format("<NewExternalIPAddress>{}</NewExternalIPAddress>", ip);
}

TEST(UPnP, MappingIsAddedRenewedAndDeleted) {
  fakeIGD igd([](const fakeIGD::Call& c) {
    if (c.action == "GetExternalIPAddress") return fakeIGD::ok(c.action, externalIP("198.51.100.7"));
    return fakeIGD::ok(c.action);
  });
  upnpFixture f(igd);
  f.startAndSettle();
  EXPECT_EQ(f.m->Mapping(), (Mapping{"UPnP", {netip::Addr::v4(198, 51, 100, 7), kPort}}));
  EXPECT_EQ(f.lastLine(), "port mapping: UPnP, 198.51.100.7:41641");
  auto adds = igd.calls("AddPortMapping");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].args, (std::map<std::string, std::string>{{"NewExternalPort", "41641"},
                                                              {"NewProtocol", "UDP"},
                                                              {"NewInternalPort", "41641"},
                                                              {"NewInternalClient", "127.0.0.1"},
                                                              {"NewEnabled", "1"},
                                                              {"NewPortMappingDescription", "Velmora"},
                                                              {"NewLeaseDuration", "3600"}}));
  // Renewed every 1800 s.
  f.clock.advance(1799s);
  ASSERT_TRUE(f.clock.waitForSleepers(1));
  EXPECT_EQ(igd.calls("AddPortMapping").size(), 1u);
  f.clock.advance(1s);
  ASSERT_TRUE(f.clock.waitForSleepers(1));  // asleep again after the renewal
  EXPECT_EQ(igd.calls("AddPortMapping").size(), 2u);

  f.m->Close();
  auto dels = igd.calls("DeletePortMapping");
  ASSERT_EQ(dels.size(), 1u);
  EXPECT_EQ(dels[0].args, (std::map<std::string, std::string>{{"NewExternalPort", "41641"}, {"NewProtocol", "UDP"}}));
}

TEST(UPnP, RefusalsLeadToAnotherPortAtMostFourTimes) {
  struct testCase {
    const char* name;
    std::vector<int> refusals;  // AddPortMapping answers in order; 0 accepts
    std::function<void(const std::vector<fakeIGD::Call>&)> check;
    bool mapped;
  };
  auto port = [](const fakeIGD::Call& c) { return std::stoi(c.args.at("NewExternalPort")); };
  std::vector<testCase> cases = {
      {"conflict twice, then a random port", {718, 718, 0},
       [&](const auto& adds) {
         ASSERT_EQ(adds.size(), 3u);
         EXPECT_EQ(port(adds[0]), kPort);
         for (size_t i = 1; i < 3; ++i) {
           EXPECT_GE(port(adds[i]), 20000);
           EXPECT_LE(port(adds[i]), 59999);
         }
       },
       true},
      {"same port required after a random one", {716, 724, 0},
       [&](const auto& adds) {
         ASSERT_EQ(adds.size(), 3u);
         EXPECT_EQ(port(adds[2]), kPort);
       },
       true},
      {"only permanent leases", {725, 0},
       [&](const auto& adds) {
         ASSERT_EQ(adds.size(), 2u);
         EXPECT_EQ(adds[1].args.at("NewLeaseDuration"), "0");
       },
       true},
      {"no fifth attempt", {718, 718, 718, 718, 0},
       [&](const auto& adds) { EXPECT_EQ(adds.size(), 4u); }, false},
      {"other codes stop at once", {501, 0}, [&](const auto& adds) { EXPECT_EQ(adds.size(), 1u); }, false},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    size_t n = 0;
    fakeIGD igd([&](const fakeIGD::Call& c) {
      if (c.action == "GetExternalIPAddress") return fakeIGD::ok(c.action, externalIP("198.51.100.7"));
      if (c.action != "AddPortMapping") return fakeIGD::ok(c.action);
      std::lock_guard l(mu);
      int code = n < tc.refusals.size() ? tc.refusals[n] : 0;
      ++n;
      return code ? fakeIGD::fault(code, "Refused") : fakeIGD::ok(c.action);
    });
    upnpFixture f(igd);
    f.startAndSettle();
    tc.check(igd.calls("AddPortMapping"));
    EXPECT_EQ(!f.m->Mapping().Protocol.empty(), tc.mapped) << f.lastLine();
  }
}

TEST(UPnP, PermanentLeaseStaysPermanentOnRenewal) {
  fakeIGD igd([](const fakeIGD::Call& c) {
    if (c.action == "GetExternalIPAddress") return fakeIGD::ok(c.action, externalIP("198.51.100.7"));
    if (c.action == "AddPortMapping" && c.args.at("NewLeaseDuration") != "0") return fakeIGD::fault(725, "OnlyPermanentLeasesSupported");
    return fakeIGD::ok(c.action);
  });
  upnpFixture f(igd);
  f.startAndSettle();
  f.m->Refresh();
  for (int i = 0; i < 200 && igd.calls("AddPortMapping").size() < 3; ++i) std::this_thread::sleep_for(20ms);
  auto adds = igd.calls("AddPortMapping");
  ASSERT_EQ(adds.size(), 3u);
  EXPECT_EQ(adds[2].args.at("NewLeaseDuration"), "0");
}

TEST(UPnP, FailuresReadAsSentences) {
  struct testCase {
    const char* name;
    fakeIGD::Soap soap;
    std::string reason;
  };
  std::vector<testCase> cases = {
      {"outside address not public",
       [](const fakeIGD::Call& c) { return fakeIGD::ok(c.action, externalIP("10.0.0.2")); },
       "the router's outside address 10.0.0.2 is not public: it is behind another NAT"},
      {"no outside address", [](const fakeIGD::Call& c) { return fakeIGD::ok(c.action, externalIP("")); },
       "NAT-PMP/PCP: no reply; UPnP: the router knows no outside address"},
      {"refusal with a code",
       [](const fakeIGD::Call& c) {
         if (c.action == "GetExternalIPAddress") return fakeIGD::ok(c.action, externalIP("198.51.100.7"));
         return fakeIGD::fault(714, "NoSuchEntryInArray");
       },
       "UPnP: error 714 (NoSuchEntryInArray)"},
      {"refusal without a code",
       [](const fakeIGD::Call& c) {
         if (c.action == "GetExternalIPAddress") return fakeIGD::ok(c.action, externalIP("198.51.100.7"));
         return std::pair<int, std::string>{500, "<html>oops</html>"};
       },
       "UPnP: AddPortMapping: HTTP 500"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fakeIGD igd(tc.soap);
    upnpFixture f(igd);
    f.startAndSettle();
    EXPECT_NE(f.lastLine().find(tc.reason), std::string::npos) << f.lastLine();
    if (tc.reason.starts_with("the router's outside")) {
      EXPECT_TRUE(igd.calls("AddPortMapping").empty());
    }
  }
  fakeIGD igd([](const fakeIGD::Call& c) { return fakeIGD::ok(c.action); });
  igd.description = "<html>";
  upnpFixture f(igd);
  f.startAndSettle();
  EXPECT_NE(f.lastLine().find("UPnP: the router has no port mapping service"), std::string::npos) << f.lastLine();
}

// A device that is not the gateway is believed only when STUN saw the
// outside address it claims.
TEST(UPnP, DeviceOtherThanTheGatewayMustAgreeWithSTUN) {
  fakeIGD igd([](const fakeIGD::Call& c) {
    if (c.action == "GetExternalIPAddress") return fakeIGD::ok(c.action, externalIP("198.51.100.66"));
    return fakeIGD::ok(c.action);
  });
  upnpFixture f(igd);
  auto desc = parseDescription(igd.description, igd.location());
  ASSERT_TRUE(desc);
  upnpLease stranger(f.m.get(), (*desc)[0], false);
  auto r = stranger.renew(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("is not the router, and no STUN server saw its outside address 198.51.100.66"),
            std::string::npos);
  EXPECT_TRUE(igd.calls("AddPortMapping").empty());
  {
    std::lock_guard g(f.mu);
    f.seen = {netip::Addr::v4(198, 51, 100, 66)};
  }
  EXPECT_TRUE(stranger.renew(base::Context::background()));
  EXPECT_EQ(igd.calls("AddPortMapping").size(), 1u);
  stranger.release();
  EXPECT_EQ(igd.calls("DeletePortMapping").size(), 1u);
}

}  // namespace
}  // namespace vintrel::portmapper
