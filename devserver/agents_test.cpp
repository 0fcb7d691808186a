#include "devserver/agents.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "devserver/approver_signer_test.h"

namespace vintrel::devserver {
namespace {

using namespace std::chrono_literals;
using testing::kHost;

class AgentJobsTest : public testing::twoPeople {
 protected:
  AgentJobsTest() : jobs(coord, approvers) {}
  std::vector<std::string> features(const Json& m) {
    Json f = coord.machine(m["id"]).body["map"].value("features", Json::array());
    return f.get<std::vector<std::string>>();
  }

  AgentJobs jobs;
};

TEST_F(AgentJobsTest, ARequestRunsOnlyOnceAllowedAndOnlyOnItsTarget) {
  Json a = join("a", annKey), b = join("b", annKey), c = join("c", bobKey);
  Json ask{{"kind", "run"}, {"command", "ls"}, {"machineId", b["id"]}, {"reason", "why"}, {"agent", "Claude"}};
  EXPECT_EQ(jobs.request(c, ask).status, 403);  // another user's machine
  Reply made = jobs.request(a, ask);
  ASSERT_EQ(made.status, 200);
  std::string id = made.body["id"];
  EXPECT_EQ(made.body["state"], "pending");
  EXPECT_EQ(features(b), std::vector<std::string>{"agent-ask:" + id});
  EXPECT_TRUE(features(a).empty());
  // Only the machines that may decide get the challenge.
  EXPECT_FALSE(jobs.get(a, id).body.contains("challenge"));
  std::string challenge = jobs.get(b, id).body["challenge"];
  EXPECT_EQ(challenge.size(), 32u);
  EXPECT_EQ(jobs.fetch(b, id, a["ipv4"]).status, 403);  // not allowed yet
  // Allowing takes the decider's confirmed approver key over this request.
  testing::signer bk(kHost);
  ASSERT_EQ(approvers.setKey(b, bk.keyBody()).status, 200);
  std::string allow = id + "|allow|" + challenge;
  EXPECT_EQ(jobs.decision(b, id, Json{{"allow", true}, {"signature", bk.sign(allow)}}).body["error"],
            "this computer isn't a confirmed approver");
  ASSERT_EQ(approvers.confirm(b["id"], Json::object()).status, 200);
  EXPECT_EQ(jobs.decision(b, id, Json{{"allow", true}}).body["error"], "the decision isn't signed");
  EXPECT_EQ(jobs.decision(b, id, Json{{"allow", true}, {"signature", Json::object()}}).status, 403);
  EXPECT_EQ(jobs.decision(b, id, Json{{"allow", true}, {"signature", bk.sign(id + "|allow|ch-" + id)}}).body["error"],
            "the signature is for another decision");
  EXPECT_EQ(jobs.decision(a, id, Json{{"allow", true}, {"signature", bk.sign(allow)}}).status, 403);
  ASSERT_EQ(jobs.decision(b, id, Json{{"allow", true}, {"signature", bk.sign(allow)}}).status, 200);
  EXPECT_TRUE(features(b).empty());
  EXPECT_EQ(jobs.fetch(a, id, a["ipv4"]).status, 404);  // not its target
  EXPECT_EQ(jobs.fetch(b, id, "").status, 403);         // not a dashboard job
  Reply job = jobs.fetch(b, id, "100.64.9.9");
  ASSERT_EQ(job.status, 200);
  EXPECT_EQ(job.body["from"], a["ipv4"]);  // the node compares it with its caller
  ASSERT_EQ(jobs.report(b, id, Json{{"exitCode", 0}, {"durationMs", 3}}).status, 200);
  EXPECT_EQ(jobs.fetch(b, id, a["ipv4"]).status, 409);
  EXPECT_EQ(jobs.show(id).body["fetches"], 1);
}

TEST_F(AgentJobsTest, LookingPassesAndDashboardJobsAreAnnounced) {
  Json a = join("a", annKey), b = join("b", annKey);
  Reply made = jobs.request(a, Json{{"kind", "info"}, {"machineId", b["id"]}});
  EXPECT_EQ(made.body["state"], "approved");
  EXPECT_TRUE(features(b).empty());
  std::string id = jobs.createJob(Json{{"machine", "b"}, {"kind", "run"}, {"command", "uptime"}}).body["id"];
  EXPECT_EQ(features(b), std::vector<std::string>{"agent-job:" + id});
  Reply job = jobs.fetch(b, id, "");
  ASSERT_EQ(job.status, 200);
  EXPECT_EQ(job.body, (Json{{"kind", "run"}, {"command", "uptime"}, {"id", id}}));
  // A withdrawn request is handed out to nobody.
  std::string r = jobs.request(a, Json{{"kind", "read"}, {"path", "/x"}, {"machineId", b["id"]}}).body["id"];
  ASSERT_EQ(jobs.cancel(a, r, Json{{"error", "the agent stopped waiting"}}).status, 200);
  EXPECT_EQ(jobs.show(r).body["state"], "withdrawn");
  EXPECT_EQ(jobs.show(r).body["cancelled"], "the agent stopped waiting");
  EXPECT_EQ(jobs.decide(r, Json{{"allow", true}}).status, 409);
}

TEST_F(AgentJobsTest, DeviceOnlyKeepsTheDashboardFromAllowing) {
  Json a = join("a", annKey), b = join("b", annKey);
  auto ask = [&] {
    Json q{{"kind", "run"}, {"command", "ls"}, {"machineId", b["id"]}};
    return jobs.request(a, q).body["id"].get<std::string>();
  };
  ASSERT_EQ(approvers.settings(Json{{"deviceOnly", true}}).status, 200);
  std::string id = ask();
  Reply r = jobs.decide(id, Json{{"allow", true}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], "only approver computers can allow agent requests in this workspace");
  ASSERT_EQ(jobs.decide(id, Json{{"allow", false}}).status, 200);  // denying needs no approver
  ASSERT_EQ(approvers.settings(Json{{"deviceOnly", false}}).status, 200);
  ASSERT_EQ(jobs.decide(ask(), Json{{"allow", true}}).status, 200);
}

}  // namespace
}  // namespace vintrel::devserver
