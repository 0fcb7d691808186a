#include "desktop/snapshot.h"

#include <gtest/gtest.h>

namespace vintrel::desktop {
namespace {

using base::json::Value;

TEST(Snapshot, ReencodedWithItsOwnKeysOnly) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a fresh machine",
       R"({"backendState":"NeedsLogin","serverUrl":"https://c.example","wantRunning":false,"peers":[],)"
       R"("version":"0.8.23","stateDir":"/var/lib/vintrel","routing":{},"agentsOff":false})",
       R"({"backendState":"NeedsLogin","serverUrl":"https://c.example","wantRunning":false,"peers":[],"version":"0.8.23"})"},
      {"times in RFC 3339, keys left out when empty",
       R"({"backendState":"Running","authUrl":"","error":"dns: no resolver","serverUrl":"s","wantRunning":true,)"
       R"("self":{"name":"a","fqdn":"a.n.example","ipv4":"100.64.0.1","remoteId":"123456789","user":""},)"
       R"("peers":[{"name":"b","fqdn":"b.n.example","ipv4":"100.64.0.2","os":"windows","online":false,)"
       R"("lastSeen":"2024-05-01T12:00:00.5+02:00","path":"none","endpoint":"1.2.3.4:5","latencyMs":1.25,)"
       R"("exitNode":true,"routes":["10.0.0.0/8"],"user":"u@example"}],)"
       R"("version":"v","features":[],"update":{"current":"1","latest":"2","available":true,"auto":false},)"
       R"("agentRequests":[{"id":"r","agent":"A","machine":"a","kind":"run","command":"ls","at":"x","canDecide":false}],)"
       R"("routingProblem":"exit node offline","lock":{"on":true}})",
       R"({"backendState":"Running","error":"dns: no resolver","serverUrl":"s","wantRunning":true,)"
       R"("self":{"name":"a","fqdn":"a.n.example","ipv4":"100.64.0.1","remoteId":"123456789"},)"
       R"("peers":[{"name":"b","fqdn":"b.n.example","ipv4":"100.64.0.2","os":"windows","online":false,)"
       R"("lastSeen":"2024-05-01T10:00:00.5Z","path":"none","latencyMs":1.25,"exitNode":true,"user":"u@example"}],)"
       R"("version":"v","update":{"current":"1","latest":"2","available":true},)"
       R"("agentRequests":[{"id":"r","agent":"A","machine":"a","kind":"run","command":"ls","at":"x","canDecide":false}],)"
       R"("routingProblem":"exit node offline"})"},
      {"a relay path counts only once the peer answered",
       R"({"peers":[{"name":"r","online":true,"path":"relay"},)"
       R"({"name":"s","online":true,"path":"relay","lastHandshake":"2024-05-01T10:00:00Z"},)"
       R"({"name":"d","online":true,"path":"direct"}]})",
       R"({"backendState":"","serverUrl":"","wantRunning":false,"peers":[)"
       R"({"name":"r","fqdn":"","ipv4":"","os":"","online":true,"lastSeen":"0001-01-01T00:00:00Z","path":"none"},)"
       R"({"name":"s","fqdn":"","ipv4":"","os":"","online":true,"lastSeen":"0001-01-01T00:00:00Z","path":"relay"},)"
       R"({"name":"d","fqdn":"","ipv4":"","os":"","online":true,"lastSeen":"0001-01-01T00:00:00Z","path":"direct"}],)"
       R"("version":""})"},
      {"a peer never seen", R"({"peers":[{"name":"c","lastSeen":"0001-01-01T00:00:00Z","latencyMs":0}]})",
       R"({"backendState":"","serverUrl":"","wantRunning":false,)"
       R"("peers":[{"name":"c","fqdn":"","ipv4":"","os":"","online":false,"lastSeen":"0001-01-01T00:00:00Z","path":""}],"version":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Snapshot::fromJSON(Value::parse(c.in));
    EXPECT_EQ(base::json::compact(s.toJSON()), c.out);
  }
}

TEST(State, Forms) {
  State s;
  EXPECT_EQ(base::json::compact(s.toJSON()), R"({"service":false})");
  s.setup = "update";
  EXPECT_EQ(base::json::compact(s.toJSON()), R"({"service":false,"setup":"update"})");
  State e;
  e.service = true;
  e.error = "boom";
  EXPECT_EQ(base::json::compact(e.toJSON()), R"({"service":true,"error":"boom"})");
}

}  // namespace
}  // namespace vintrel::desktop
