#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/files.h"
#include "client/api.h"
#include "daemon/access.h"
#include "localclient/local_client.h"
#include "daemon/localapi.h"
#include "daemon/testutil_test.h"
#include "http/client.h"
#include "http/testutil_test.h"
#include "sys/netns_test.h"

namespace vintrel::daemon {
namespace {

using namespace testing;
namespace json = base::json;
using agentjob::Job;
using agentjob::Result;
using http::testing::envGuard;

base::Error httpFailure(int status) {
  client::httpError he(status, "no");
  std::string text = he.Error();
  return base::Error(std::move(text)).attach(std::move(he));
}

// The coordination server's side of agent requests, scripted per test and
// shared by every machine of a test, as the real one is.
struct fakeCoord : agentCoordinator {
  std::mutex mu;
  std::vector<std::string> calls;  // "Request j1", "Cancel j1: reason", ...
  std::map<std::string, Result> reports;
  std::string createdState = "approved";
  std::string decidedState = "pending";  // what Get answers
  client::LocalRequest asked;            // what Get answers for asks
  std::map<std::string, base::Error> fetchErrors;
  std::map<std::string, std::string> jobFrom;  // id -> the address of the machine that asked
  std::map<std::string, Job> jobs;
  std::map<std::string, std::string> states;  // id -> the request's state, as the server last said
  int next = 0;

  void note(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  size_t count(std::string_view prefix) {
    std::lock_guard l(mu);
    return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.starts_with(prefix); });
  }
  bool called(const std::string& c) {
    std::lock_guard l(mu);
    return std::find(calls.begin(), calls.end(), c) != calls.end();
  }

  base::Status Cancel(const base::Context&, const std::string& id, const std::string& reason) override {
    note("Cancel " + id + ": " + reason);
    return {};
  }
  base::Status Decide(const base::Context&, const std::string& id, bool allow,
                      const std::optional<approver::Signature>& sig) override {
    note(fmt::format("Decide {} {} {}", id, allow, sig ? "signed" : "unsigned"));
    return {};
  }
  base::Result<Job> Fetch(const base::Context&, const std::string& id, const std::string& from) override {
    note("Fetch " + id + " " + from);
    std::lock_guard l(mu);
    if (auto e = fetchErrors.find(id); e != fetchErrors.end()) return base::fail(e->second);
    auto j = jobs.find(id);
    if (j == jobs.end()) return base::fail(httpFailure(404));
    // A job is handed out only once the server let it through.
    if (auto st = states.find(id); st != states.end() && (st->second == "pending" || st->second == "denied" ||
                                                          st->second == "expired"))
      return base::fail(httpFailure(403));
    Job out = j->second;
    // Handed to the machine that asked, unless a test says otherwise.
    out.from = jobFrom.count(id) ? jobFrom[id] : from;
    return out;
  }
  base::Result<client::LocalRequest> Get(const base::Context&, const std::string& id) override {
    note("Get " + id);
    std::lock_guard l(mu);
    if (id.starts_with("ask")) return asked;
    client::LocalRequest r;
    r.job.id = id;
    r.state = decidedState;
    states[id] = decidedState;
    r.decidedBy = "ann";
    r.decidedOn = decidedState == "approved" ? "phone" : "";
    return r;
  }
  base::Status Report(const base::Context&, const std::string& id, const Result& r) override {
    note("Report " + id);
    std::lock_guard l(mu);
    reports[id] = r;
    return {};
  }
  base::Result<client::LocalRequest> Request(const base::Context&, const client::NewLocalRequest& nr) override {
    std::lock_guard l(mu);
    client::LocalRequest r;
    r.job = nr.job;
    r.job.id = "j" + std::to_string(++next);
    r.machineId = nr.machineId;
    r.machine = nr.machineId == "m1" ? "alpha" : "beta";
    r.state = createdState;
    jobs[r.job.id] = r.job;
    states[r.job.id] = createdState;
    calls.push_back("Request " + r.job.id + " " + nr.machineId + " uid " + (nr.uid ? std::to_string(*nr.uid) : "-"));
    return r;
  }
};

client::Peer machineRecord(std::string id, std::string name, std::string ipv4, std::string user, bool online) {
  client::Peer p;
  p.id = std::move(id);
  p.name = name;
  p.fqdn = name + ".example.vintrel.";
  p.hostname = name + "-pc";
  p.ipv4 = std::move(ipv4);
  p.user = std::move(user);
  p.online = online;
  return p;
}

// A running node on 127.0.0.x whose jobs only count, with its peer
// listener on a free port of its own address and no interface binding.
struct agentNode {
  fixture f;
  std::shared_ptr<fakeCoord> coord;
  client::Options o;
  std::mutex mu;
  std::vector<Job> ran;
  client::Status st;

  agentNode(std::shared_ptr<fakeCoord> c, client::Peer self, std::vector<client::Peer> peers,
            std::vector<std::string> features)
      : coord(std::move(c)) {
    EXPECT_TRUE(f.registered());
    std::promise<client::Options> got;
    f.d.backend.run = [&got](const base::Context& ctx, const client::Options& opts) -> base::Status {
      got.set_value(opts);
      ctx.wait();
      return {};
    };
    f.d.agents().coord = coord;
    f.d.agents().port = 0;
    f.d.agents().device = "";
    f.d.jobs().run = [this](const base::Context&, const Job& j) {
      std::lock_guard l(mu);
      ran.push_back(j);
      return Result{0, "out of " + j.kind, "", false, "", 7};
    };
    f.d.Start();
    o = got.get_future().get();
    st.self = std::move(self);
    st.peers = std::move(peers);
    setFeatures(std::move(features));
  }
  void setFeatures(std::vector<std::string> features) {
    st.features = std::move(features);
    o.OnStatus(st);
  }
  size_t runs() {
    std::lock_guard l(mu);
    return ran.size();
  }
  std::vector<std::string> audit() {
    std::vector<std::string> out;
    std::ifstream in(f.dir / kAuditLog);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string lastDecision() {
    auto lines = audit();
    if (lines.empty()) return "(none)";
    return json::stringOr(*json::parse(lines.back()), "decision");
  }
};

// alpha (this machine, ann's), beta (ann's other machine), gamma (ann's,
// offline) and dora (another user's).
struct pair {
  std::shared_ptr<fakeCoord> coord = std::make_shared<fakeCoord>();
  client::Peer alpha = machineRecord("m1", "alpha", "127.0.0.1", "ann@example", true);
  client::Peer beta = machineRecord("m2", "beta", "127.0.0.2", "Ann@Example", true);
  client::Peer gamma = machineRecord("m3", "gamma", "127.0.0.3", "ann@example", false);
  client::Peer dora = machineRecord("m4", "dora", "127.0.0.4", "dora@example", true);
  agentNode a{coord, alpha, {beta, gamma, dora}, {"agent-level:ask"}};
};

LocalJobRequest ask(std::string machine, std::string kind, std::string command = "") {
  LocalJobRequest r;
  r.machine = std::move(machine);
  r.job.kind = std::move(kind);
  r.job.command = std::move(command);
  r.reason = "to see";
  return r;
}

TEST(AgentJobs, EachAnnouncedJobOnceAndRetriedOnlyAfterPassingFailures) {
  pair p;
  p.coord->jobs["a"] = Job{"a", "info"};
  p.coord->fetchErrors.emplace("gone", httpFailure(404));
  p.coord->fetchErrors.emplace("busy", httpFailure(502));
  for (int i = 0; i < 3; ++i) p.a.setFeatures({"agent-level:ask", "agent-job:", "agent-job:a", "agent-job:a"});
  ASSERT_TRUE(eventually([&] { return p.coord->count("Report a") == 1; }));
  EXPECT_EQ(p.coord->count("Fetch a"), 1u);
  EXPECT_EQ(p.a.runs(), 1u);
  EXPECT_EQ(p.coord->reports["a"], (Result{0, "out of info", "", false, "", 7}));

  p.a.setFeatures({"agent-level:ask", "agent-job:gone", "agent-job:busy"});
  ASSERT_TRUE(eventually([&] { return p.a.f.logged("agent job busy: coordinator: no (HTTP 502)"); }));
  ASSERT_TRUE(eventually([&] { return p.a.f.logged("agent job gone: coordinator: no (HTTP 404)"); }));
  p.a.setFeatures({"agent-level:ask", "agent-job:gone", "agent-job:busy"});
  ASSERT_TRUE(eventually([&] { return p.coord->count("Fetch busy") == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(p.coord->count("Fetch gone"), 1u);
  EXPECT_EQ(p.coord->count("Report"), 1u);
}

TEST(AgentJobs, AcceptanceDecidesWhatRuns) {
  const std::string off = "agents are turned off on this machine";
  const std::string none = "the workspace doesn't let agents work on this machine (Settings → AI agents)";
  const std::string look =
      "the workspace lets agents only look at this machine; an owner or admin can allow more in Settings → AI agents";
  struct Case {
    const char* name;
    bool agentsOff;
    std::vector<std::string> features;
    std::string kind;
    std::string refusal;  // "": runs
  } cases[] = {
      {"ask: any kind", false, {"agent-level:ask"}, "write", ""},
      {"look: info", false, {"agent-level:look"}, "info", ""},
      {"look: run", false, {"agent-level:look"}, "run", look},
      {"unknown level then look: the first known counts", false, {"agent-level:sudo", "agent-level:look"}, "info", ""},
      {"unknown level only", false, {"agent-level:sudo"}, "info", none},
      {"no level", false, {}, "info", none},
      {"off comes first", true, {"agent-level:ask"}, "info", off},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair p;
    ASSERT_TRUE(p.a.f.d.jobs().setOff(c.agentsOff));
    p.coord->jobs["x"] = Job{"x", c.kind, "ls"};
    auto fs = c.features;
    fs.push_back("agent-job:x");
    p.a.setFeatures(fs);
    ASSERT_TRUE(eventually([&] { return p.coord->count("Report x") == 1; }));
    Result r = p.coord->reports["x"];
    EXPECT_EQ(r.error, c.refusal);
    EXPECT_EQ(p.a.runs(), c.refusal.empty() ? 1u : 0u);
    if (!c.refusal.empty()) EXPECT_EQ(r, (Result{-1, "", "", false, c.refusal, 0}));
  }
}

TEST(AgentsSwitch, SavedAndSeenByTheNextJob) {
  pair p;
  ASSERT_TRUE(p.a.f.d.jobs().setOff(true));
  EXPECT_TRUE(p.a.f.d.jobs().off());
  EXPECT_TRUE(p.a.f.savedPrefs().agentsOff);
  EXPECT_EQ(p.a.f.d.agents().localJob(base::Context::background(), ask("", "info")).error().message(),
            "agents are turned off on this machine");
  ASSERT_TRUE(p.a.f.d.jobs().setOff(false));
  EXPECT_FALSE(p.a.f.savedPrefs().agentsOff);
  EXPECT_TRUE(p.a.f.d.agents().localJob(base::Context::background(), ask("", "info")));
}

// With "prefs.json" that can't be written, off holds all the same (in the
// status view too, and in the next save that works); on doesn't.
TEST(AgentsSwitch, OffHoldsUnsavedOnOnlyOnceSaved) {
  pair p;
  fixture& f = p.a.f;
  auto breakPrefs = [&] {
    (void)base::removeFile(f.dir / "prefs.json");
    std::filesystem::create_directories(f.dir / "prefs.json/x");
  };
  breakPrefs();
  auto off = f.d.jobs().setOff(true);
  ASSERT_FALSE(off);
  EXPECT_TRUE(off.error().is(ErrSavePrefs));
  EXPECT_TRUE(f.d.jobs().off());
  EXPECT_TRUE(f.d.snapshot().agentsOff);
  EXPECT_EQ(f.d.agents().localJob(base::Context::background(), ask("", "info")).error().message(),
            "agents are turned off on this machine");

  std::filesystem::remove_all(f.dir / "prefs.json");
  ASSERT_TRUE(f.d.terms().setOn(true));
  EXPECT_TRUE(f.savedPrefs().agentsOff);

  breakPrefs();
  ASSERT_FALSE(f.d.jobs().setOff(false));
  EXPECT_TRUE(f.d.jobs().off());
  EXPECT_TRUE(f.d.snapshot().agentsOff);
}

TEST(LocalJob, EarlyRefusalsAskNobody) {
  struct Case {
    const char* name;
    LocalJobRequest req;
    std::string error;
  } cases[] = {
      {"unknown kind", ask("", "shell"), R"(unknown kind "shell")"},
      {"no such machine", ask("Nas\t", "info"), R"(no machine called "Nas\t"; list_machines shows yours)"},
      {"another user's", ask("DORA.", "info"),
       "agents work only on your own machines here; use the dashboard's agent connection for others"},
      {"offline", ask("gamma-pc", "run", "ls"), "gamma is offline"},
  };
  pair p;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = p.a.f.d.agents().localJob(base::Context::background(), c.req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(p.coord->count("Request"), 0u);
  EXPECT_TRUE(p.a.audit().empty());
}

TEST(LocalJob, FindsOwnMachinesByAnyName) {
  pair p;
  const char* self[] = {"", " localhost ", "THIS.", "alpha", "ALPHA.example.vintrel.", "alpha-PC", "127.0.0.1"};
  for (const char* name : self) {
    auto m = findOwn(name, p.a.st);
    ASSERT_TRUE(m) << name;
    EXPECT_TRUE(m->self) << name;
  }
  for (const char* name : {"Beta.", "beta.example.vintrel", "BETA-pc", "127.0.0.2"}) {
    auto m = findOwn(name, p.a.st);
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->peer.name, "beta") << name;
  }
  // Without a user of its own, no peer is this user's.
  client::Status anon = p.a.st;
  anon.self.user.clear();
  EXPECT_FALSE(findOwn("beta", anon));
}

// A request created as anything but pending was let through at once: it
// goes on to run, and the coordination server's hand-out decides whether
// anything runs. One that waited runs only once approved.
TEST(LocalJob, WhatTheServerDecidesRuns) {
  const std::string withheld = "coordinator: no (HTTP 403)";
  struct Case {
    const char* name;
    std::string created;  // the state the coordination server creates it in
    std::string decided;  // the state a poll finds, when created pending
    bool runs;
    std::string denied;
    std::string decision;
    std::string error;  // the result's, when the job couldn't run
  } cases[] = {
      {"let through at once", "approved", "", true, "", "look", ""},
      {"let through under another name", "allowed", "", true, "", "look", ""},
      {"created denied: not handed out", "denied", "", false, "", "look", withheld},
      {"created lapsed: not handed out", "expired", "", false, "", "look", withheld},
      {"allowed by a person", "pending", "approved", true, "", "allowed by ann on phone", ""},
      {"denied by a person", "pending", "denied", false, "Denied by ann.", "denied", ""},
      {"lapsed while waiting", "pending", "expired", false, "The request lapsed (expired).", "expired", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pair p;
    p.coord->createdState = c.created;
    p.coord->decidedState = c.decided;
    auto fut = std::async(std::launch::async,
                          [&] { return p.a.f.d.agents().localJob(base::Context::background(), ask("", "run", "ls")); });
    if (c.created == "pending") {
      ASSERT_TRUE(eventually([&] { return p.a.f.d.agents().requests(false).size() == 1; }));
      EXPECT_EQ(p.a.f.d.agents().requests(false)[0].command, "ls");
      ASSERT_TRUE(p.a.f.clock.waitForSleepers(1));
      p.a.f.clock.advance(kPollEvery);
    }
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->machine, "alpha");
    EXPECT_EQ(r->denied, c.denied);
    EXPECT_EQ(p.a.runs(), c.runs ? 1u : 0u);
    EXPECT_TRUE(p.a.f.d.agents().requests(false).empty());
    ASSERT_EQ(p.a.audit().size(), 1u);
    EXPECT_EQ(p.a.lastDecision(), c.decision);
    if (c.runs) {
      EXPECT_EQ(r->result.output, "out of run");
      EXPECT_TRUE(p.coord->called("Fetch j1 127.0.0.1"));
      // The coordination server learns how it ended, never what it printed.
      EXPECT_EQ(p.coord->reports["j1"], (Result{0, "", "", false, "", 7}));
    } else if (!c.error.empty()) {
      // Asked for, refused, and withdrawn with the reason.
      EXPECT_TRUE(p.coord->called("Fetch j1 127.0.0.1"));
      EXPECT_EQ(r->result, (Result{-1, "", "", false, c.error, 0}));
      EXPECT_TRUE(p.coord->called("Cancel j1: " + c.error));
    } else {
      EXPECT_EQ(p.coord->count("Fetch"), 0u);
      EXPECT_EQ(r->result, Result{});
    }
  }
}

TEST(LocalJob, NobodyAnswersOrTheAgentLeaves) {
  pair p;
  p.coord->createdState = "pending";
  auto fut = std::async(std::launch::async,
                        [&] { return p.a.f.d.agents().localJob(base::Context::background(), ask("beta", "run", "ls")); });
  for (int i = 0; i < 150; ++i) {
    ASSERT_TRUE(p.a.f.clock.waitForSleepers(1));
    p.a.f.clock.advance(kPollEvery);
    ASSERT_TRUE(eventually([&] { return p.coord->count("Get") == static_cast<size_t>(i + 1); }));
  }
  auto r = fut.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->denied,
            "Nobody allowed it within 5m0s. Ask again when an owner or admin can allow it in the dashboard.");
  EXPECT_TRUE(p.coord->called("Cancel j1: nobody allowed it in time"));
  EXPECT_EQ(p.a.lastDecision(), "unanswered");
  EXPECT_EQ(p.a.audit().size(), 1u);

  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto left = std::async(std::launch::async, [&, ctx = ctx] { return p.a.f.d.agents().localJob(ctx, ask("", "run", "ls")); });
  ASSERT_TRUE(p.a.f.clock.waitForSleepers(1));
  cancel();
  EXPECT_FALSE(left.get());
  EXPECT_TRUE(p.coord->called("Cancel j2: the agent stopped waiting"));
  EXPECT_EQ(p.a.audit().size(), 1u);
  EXPECT_EQ(p.a.runs(), 0u);
}

TEST(LocalJob, HandedToAPeerOverTheMesh) {
  pair p;
  agentNode b{p.coord, p.beta, {p.alpha}, {"agent-level:ask"}};
  ASSERT_TRUE(eventually([&] { return b.f.d.agents().boundPort() != 0; }));
  p.a.f.d.agents().peerPort = b.f.d.agents().boundPort();
  // The coordination server hands the job out only to the asking machine.
  p.coord->jobFrom["j1"] = "127.0.0.1";
  auto r = p.a.f.d.agents().localJob(base::Context::background(), ask("beta", "run", "uname"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->machine, "beta");
  EXPECT_EQ(r->result.output, "out of run");
  EXPECT_EQ(b.runs(), 1u);
  EXPECT_EQ(p.a.runs(), 0u);
  EXPECT_EQ(p.coord->reports["j1"], (Result{0, "", "", false, "", 7}));
  EXPECT_EQ(p.a.lastDecision(), "look");

  // A job asked from elsewhere is refused there, and the refusal reported.
  p.coord->jobFrom["j2"] = "127.0.0.9";
  r = p.a.f.d.agents().localJob(base::Context::background(), ask("beta", "run", "uname"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result, (Result{-1, "", "", false, "this job was asked for from another machine", 0}));
  EXPECT_EQ(p.coord->reports["j2"].error, "this job was asked for from another machine");
  EXPECT_TRUE(p.coord->called("Cancel j2: this job was asked for from another machine"));
  EXPECT_EQ(b.runs(), 1u);

  // The level goes away: the listener closes, and the peer can't be reached.
  uint16_t port = b.f.d.agents().boundPort();
  b.setFeatures({});
  // It stops taking connections on a task of its own; until its socket is
  // closed a connection can still be taken and dropped unanswered, so wait
  // for the refusal itself.
  ASSERT_TRUE(eventually([&] {
    auto gone = sendPeerJob(base::Context::background(), "127.0.0.2", "x", port);
    return !gone && gone.error().is(http::ErrConnect);
  }));
  r = p.a.f.d.agents().localJob(base::Context::background(), ask("beta", "run", "uname"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result.exitCode, -1);
  EXPECT_TRUE(r->result.error.starts_with("couldn't reach its Velmora service (on 0.8.7 or later? agents allowed there?): "))
      << r->result.error;
  EXPECT_EQ(p.a.audit().size(), 3u);
}

// A proxy named in the service's environment never sees a hand-over (it
// would learn the request id and could run the job): a peer's mesh address
// is reached straight over the tunnel.
TEST(LocalJob, HandOverNeverGoesThroughAProxy) {
  VINTREL_IN_NETNS([] {
    // A mesh address on this namespace's own lo stands in for a peer's.
    ASSERT_EQ(std::system("/usr/sbin/ip link set lo up && /usr/sbin/ip addr add 100.64.0.2/32 dev lo"), 0);
    std::mutex mu;
    std::vector<std::string> proxied;
    http::Server proxy([&](http::ServerRequest& req, http::ServerResponse& res) {
      std::lock_guard l(mu);
      proxied.push_back(req.target + " " + req.body);
      res.text(200, "from the proxy");
    });
    auto pport = proxy.listen("127.0.0.1:0");
    ASSERT_TRUE(pport) << pport.error().message();
    http::Server peer([](http::ServerRequest& req, http::ServerResponse& res) {
      res.json(200, json::compact(Result{0, "ran " + json::stringOr(*json::parse(req.body), "id")}.toJSON()));
    });
    auto port = peer.listen("100.64.0.2:0");
    ASSERT_TRUE(port) << port.error().message();

    envGuard env;
    std::string proxyURL = "http://127.0.0.1:" + std::to_string(*pport);
    for (const char* k : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) env.set(k, proxyURL);
    for (const char* k : {"no_proxy", "NO_PROXY"}) env.set(k, "");

    auto r = sendPeerJob(base::Context::background(), "100.64.0.2", "j7", *port);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, "ran j7");
    std::lock_guard l(mu);
    EXPECT_TRUE(proxied.empty()) << "the proxy saw: " << proxied.front();
  });
}

// A hand-over that fails says why: nothing takes jobs there (and, where
// this machine's map grants agents no level either, that the workspace
// doesn't let them work), or no answer in time.
TEST(LocalJob, AFailedHandOverSaysWhy) {
  http::testing::deadPorts dead;
  auto refused = sendPeerJob(base::Context::background(), "127.0.0.1", "j", dead.refused);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with(
      "couldn't reach its Velmora service (on 0.8.7 or later? agents allowed there?): "))
      << refused.error().message();
  auto [ctx, cancel] = base::withTimeout(base::Context::background(), 1s);
  base::ScopedCancel done(cancel);
  auto silent = sendPeerJob(ctx, "127.0.0.1", "j", dead.unanswered);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().message().starts_with(
      "couldn't reach its Velmora service: no answer in time (is it on and connected?): "))
      << silent.error().message();

  pair p;
  p.a.f.d.agents().peerPort = dead.refused;
  p.a.setFeatures({});
  auto r = p.a.f.d.agents().localJob(base::Context::background(), ask("beta", "run", "uname"));
  ASSERT_TRUE(r) << r.error().message();
  const std::string why =
      "couldn't reach its Velmora service: nothing takes agent jobs on beta, and the workspace doesn't let agents work "
      "on this machine either (an owner or admin can allow them in Settings → AI agents)";
  EXPECT_EQ(r->result, (Result{-1, "", "", false, why, 0}));
  EXPECT_TRUE(p.coord->called("Cancel j1: " + why));
}

TEST(PeerListener, AnswersOnlyCurrentPeers) {
  pair p;
  // beta's map doesn't hold alpha: alpha's connection is turned away before
  // anything is fetched.
  agentNode b{p.coord, p.beta, {p.dora}, {"agent-level:look"}};
  ASSERT_TRUE(eventually([&] { return b.f.d.agents().boundPort() != 0; }));
  p.coord->jobs["j9"] = Job{"j9", "info"};
  p.coord->jobFrom["j9"] = "127.0.0.1";
  auto r = sendPeerJob(base::Context::background(), "127.0.0.2", "j9", b.f.d.agents().boundPort());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "only this machine's peers may hand it jobs");
  EXPECT_EQ(p.coord->count("Fetch"), 0u);

  b.st.peers = {p.alpha};
  b.setFeatures({"agent-level:look"});
  r = sendPeerJob(base::Context::background(), "127.0.0.2", "", b.f.d.agents().boundPort());
  EXPECT_EQ(r.error().message(), "bad request");
  r = sendPeerJob(base::Context::background(), "127.0.0.2", "nope", b.f.d.agents().boundPort());
  EXPECT_EQ(r.error().message(), "the coordinator didn't hand out this job: coordinator: no (HTTP 404)");
  r = sendPeerJob(base::Context::background(), "127.0.0.2", "j9", b.f.d.agents().boundPort());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->output, "out of info");
}

TEST(AuditLog, RotatesAboveFiveMiBWithEveryLineKept) {
  pair p;
  std::string path = p.a.f.dir / kAuditLog;
  ASSERT_TRUE(base::writeFileAtomic(path, std::string(kAuditRotateAbove + 1, 'x')));
  // Writers at once: the one that rotates and the others all end up in the
  // new file, none in the moved one.
  std::vector<std::future<base::Result<LocalJobResponse>>> all;
  for (int i = 0; i < 8; ++i)
    all.push_back(std::async(std::launch::async,
                             [&] { return p.a.f.d.agents().localJob(base::Context::background(), ask("", "info")); }));
  for (auto& f : all) ASSERT_TRUE(f.get());
  struct stat old {};
  ASSERT_EQ(::stat((path + ".1").c_str(), &old), 0);
  EXPECT_EQ(old.st_size, kAuditRotateAbove + 1);
  auto lines = p.a.audit();
  ASSERT_EQ(lines.size(), 8u);
  auto v = json::parse(lines[0]);
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "at", "command", "decision", "durationMs", "error", "exitCode",
                                            "kind", "machine", "path", "reason", "uid"}));
  struct stat now {};
  ASSERT_EQ(::stat(path.c_str(), &now), 0);
  EXPECT_EQ(now.st_mode & 0777, 0600u);
}

TEST(AgentRequests, ListedAndDecided) {
  pair p;
  p.coord->asked.job = Job{"ask1", "write", "", "/etc/motd", std::string(20000, 'a')};
  p.coord->asked.state = "pending";
  p.coord->asked.agent = "Claude";
  p.coord->asked.via = "beta";
  p.coord->asked.challenge = "c1";
  p.coord->asked.requester = "bob";
  p.a.setFeatures({"agent-level:ask", "agent-ask:ask1", "agent-ask:"});
  ASSERT_TRUE(eventually([&] { return p.a.f.d.agents().requests(true).size() == 1; }));
  AgentRequest got = p.a.f.d.agents().requests(true)[0];
  EXPECT_EQ(got.challenge, "c1");
  EXPECT_TRUE(got.canDecide && got.dashboard);
  EXPECT_EQ(got.from, "beta");
  EXPECT_EQ(got.content, std::string(16384, 'a') + "\n… (3616 more bytes)");
  EXPECT_EQ(p.a.f.d.agents().requests(false)[0].challenge, "");

  struct Case {
    const char* name;
    std::string id;
    bool allow;
    bool signed_;
    std::string error;  // "": goes to the coordination server
  } cases[] = {
      {"allow without a signature", "ask1", true, false,
       "allowing takes the authenticator: allow it in the Velmora app"},
      {"unknown", "zz", false, false, "no such request (it may have been answered or lapsed)"},
      {"deny without one", "ask1", false, false, ""},
      {"gone once decided", "ask1", true, true, "no such request (it may have been answered or lapsed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<approver::Signature> sig;
    if (c.signed_) sig = approver::Signature{};
    auto r = p.a.f.d.agents().decide(c.id, c.allow, sig);
    EXPECT_EQ(r ? "" : r.error().message(), c.error);
  }
  EXPECT_TRUE(p.coord->called("Decide ask1 false unsigned"));
  EXPECT_EQ(p.coord->count("Decide"), 1u);

  // A status that no longer announces an ask drops it.
  {
    std::lock_guard l(p.coord->mu);
    p.coord->asked.state = "approved";
  }
  p.a.setFeatures({"agent-level:ask", "agent-ask:ask2"});
  ASSERT_TRUE(eventually([&] { return p.coord->called("Get ask2"); }));
  EXPECT_TRUE(eventually([&] { return p.a.f.d.agents().requests(true).empty(); }));
}

TEST(AgentRequests, OneAskedHereCannotBeDecidedHere) {
  pair p;
  p.coord->createdState = "pending";
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return p.a.f.d.agents().localJob(ctx, ask("", "run", "ls")); });
  ASSERT_TRUE(eventually([&] { return p.a.f.d.agents().requests(false).size() == 1; }));
  EXPECT_EQ(p.a.f.d.agents().decide("j1", true, approver::Signature{}).error().message(),
            "an agent on this computer asked for this, so it can't be allowed here (the agent could answer for you): "
            "an owner or admin allows it in the dashboard");
  cancel();
  EXPECT_FALSE(fut.get());
  EXPECT_EQ(p.coord->count("Decide"), 0u);
}

// The agent routes through the command line's client.
struct agentAPI {
  pair p;
  std::string tokenPath = p.a.f.dir / "gui/localapi.token";
  std::promise<uint16_t> ready;
  base::CancelFn stop;
  std::future<base::Status> served;
  LocalClient lc;
  fakeAppCaller appCaller;
  std::atomic<bool>& fromApp = appCaller.app;
  decltype(callerUID) savedUID = callerUID;
  std::atomic<int> uid{-1};  // -1: the socket can't be traced

  agentAPI() {
    p.a.f.d.onServing = [this](uint16_t port) { ready.set_value(port); };
    callerUID = [this](const http::Endpoint&, const http::Endpoint&) -> base::Result<uint32_t> {
      if (uid < 0) return base::failf("not found");
      return static_cast<uint32_t>(uid.load());
    };
    auto [ctx, cancel] = base::withCancel(base::Context::background());
    stop = cancel;
    served = std::async(std::launch::async, [this, ctx] { return p.a.f.d.Serve(ctx, "127.0.0.1:0", tokenPath); });
    lc.Addr = "127.0.0.1:" + std::to_string(ready.get_future().get());
    lc.TokenPath = tokenPath;
  }
  ~agentAPI() {
    stop();
    served.wait();
    callerUID = savedUID;
  }
};

TEST(AgentRoutes, SwitchOnNeedsRootOrTheApp) {
  agentAPI a;
  ASSERT_TRUE(a.lc.SetAgentsOff(true));
  EXPECT_EQ(*a.lc.AgentsOff(), true);
  // With the plain token only the app may turn them on.
  json::Value on{{"off", false}}, v;
  EXPECT_EQ(a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/agents", on, &v).error().message(),
            "turn agents on in the Velmora app, or run `vintrel agents on` as an administrator (sudo)");
  EXPECT_EQ(*a.lc.AgentsOff(), true);
  a.fromApp = true;
  ASSERT_TRUE(a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/agents", on, &v));
  EXPECT_EQ(json::compact(v), R"({"off":false})");
  EXPECT_EQ(*a.lc.AgentsOff(), false);
  EXPECT_FALSE(a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/agents", json::Value{{"off", "yes"}}, &v));
}

TEST(AgentRoutes, JobsThatActNeedATracedUser) {
  agentAPI a;
  // Looking needs only the token.
  auto r = a.lc.LocalJob(ask("", "info"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->result.output, "out of info");
  auto refused = a.lc.LocalJob(ask("", "run", "id"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the service can't tell which user of this computer asks for this job: ask through `vintrel mcp` on this "
            "computer, or with the root token (sudo)");
  EXPECT_EQ(a.p.coord->count("Request"), 1u);
  a.uid = 1000;
  ASSERT_TRUE(a.lc.LocalJob(ask("", "run", "id")));
  EXPECT_TRUE(a.p.coord->called("Request j2 m1 uid 1000"));
  auto line = json::parse(a.p.a.audit().back());
  EXPECT_EQ(json::getInt(*line, "uid"), 1000);
  // Errors of the service come back as its sentence.
  EXPECT_EQ(a.lc.LocalJob(ask("nas", "info")).error().message(),
            R"(no machine called "nas"; list_machines shows yours)");
}

TEST(AgentRoutes, RequestListShowsChallengesOnlyToTheApp) {
  agentAPI a;
  a.p.coord->asked.job = Job{"ask1", "info"};
  a.p.coord->asked.state = "pending";
  a.p.coord->asked.challenge = "c1";
  a.p.a.setFeatures({"agent-level:ask", "agent-ask:ask1"});
  ASSERT_TRUE(eventually([&] { return a.p.a.f.d.agents().requests(true).size() == 1; }));
  auto l = a.lc.AgentRequests();
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].challenge, "");
  json::Value body{{"allow", false}, {"signature", nullptr}};
  EXPECT_FALSE(a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/agent/requests/ask1", body, nullptr));
  a.fromApp = true;
  EXPECT_EQ((*a.lc.AgentRequests())[0].challenge, "c1");
  ASSERT_TRUE(a.lc.send(kCallTimeout, "", "POST", "/localapi/v0/agent/requests/ask1", body, nullptr));
  EXPECT_TRUE(a.p.coord->called("Decide ask1 false unsigned"));
}

}  // namespace
}  // namespace vintrel::daemon
