#include "devserver/power.h"

#include <gtest/gtest.h>

#include "base/codec.h"

namespace vintrel::devserver {
namespace {

using namespace std::chrono_literals;

class PowerTest : public ::testing::Test {
 protected:
  PowerTest() : coord(Config{.mapHold = 0ms}, "", clock), power(coord) {
    authKey = coord.addAuthKey(Json{{"key", "k"}}).body["key"];
  }
  // Registers and polls once with the LAN list; the machine's id.
  std::string join(const std::string& host, Json lan) {
    Reply r = coord.registerMachine(Json{{"authKey", authKey},
                                         {"nodeKey", base::base64Encode(randomHex(16))},
                                         {"hostname", host},
                                         {"os", "linux"}});
    EXPECT_EQ(r.status, 200);
    coord.map(base::Context::background(), r.body["token"], Json{{"since", 0}, {"lan", lan}});
    return r.body["node"]["id"];
  }
  std::vector<std::string> features(const std::string& ref) {
    Json f = coord.machine(ref).body["map"].value("features", Json::array());
    return f.get<std::vector<std::string>>();
  }

  base::FakeClock clock;
  Coordinator coord;
  PowerTasks power;
  std::string authKey;
};

TEST_F(PowerTest, WakeAsksTheMachinesOnTheTargetsLAN) {
  std::string nas = join("nas", Json::array({Json{{"name", "eth0"}, {"mac", "00:11:22:33:44:55"}, {"prefix", "192.168.1.20/24"}}}));
  std::string pc = join("pc", Json::array({Json{{"name", "eth0"}, {"mac", "aa:bb:cc:dd:ee:ff"}, {"prefix", "192.168.1.30/24"}}}));
  std::string far = join("far", Json::array({Json{{"name", "eth0"}, {"mac", "aa:bb:cc:dd:ee:00"}, {"prefix", "10.0.0.3/8"}}}));

  Reply r = power.wake(far, Json{{"machine", "nas"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["machine"], "nas");
  EXPECT_EQ(r.body["via"], Json::array({Json{{"machine", "pc"}, {"state", "asked"}}}));
  std::string id = r.body["id"];
  EXPECT_EQ(features("pc"), std::vector<std::string>{"wake:" + id});
  EXPECT_TRUE(features("far").empty());

  // Only the asked machine may fetch the task.
  EXPECT_EQ(power.fetch(far, id).status, 404);
  Reply t = power.fetch(pc, id);
  EXPECT_EQ(t.body, (Json{{"kind", "wake"}, {"machine", "nas"}, {"macs", {"00:11:22:33:44:55"}}, {"networks", {"192.168.1.0/24"}}}));
  EXPECT_EQ(power.report(pc, id, Json{{"error", ""}}).status, 200);
  EXPECT_EQ(power.show(id).body["result"], "");

  EXPECT_EQ(power.wake(pc, Json{{"machine", "far"}}).body["error"], "no machine on far's network is online to wake it");
  EXPECT_EQ(power.wake(pc, Json{{"machine", "nope"}}).status, 404);
}

TEST_F(PowerTest, ControlCreatesTasks) {
  std::string pc = join("pc", Json::array());
  Reply r = power.create(Json{{"machine", "pc"}, {"kind", "restart"}, {"entry", "0003"}, {"entryName", "Debian"}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(features("pc"), std::vector<std::string>{"restart:" + r.body["id"].get<std::string>()});
  EXPECT_EQ(power.fetch(pc, r.body["id"]).body, (Json{{"kind", "restart"}, {"entry", "0003"}, {"entryName", "Debian"}}));
  EXPECT_EQ(power.create(Json{{"machine", "pc"}, {"kind", "dance"}}).status, 400);
}

}  // namespace
}  // namespace vintrel::devserver
