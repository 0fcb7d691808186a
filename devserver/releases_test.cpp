#include "devserver/releases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/codec.h"
#include "base/files.h"
#include "base/test_util.h"

namespace vintrel::devserver {
namespace {

using base::testing::TempDir;

const std::string kSeed = base::base64Encode(std::string(32, '\x07'));

// What GET path answers: status and body.
std::pair<int, std::string> get(Releases& r, const std::string& path) {
  http::ServerRequest req;
  req.method = "GET";
  req.path = path;
  http::ServerResponse res;
  r.serve(req, res);
  return {res.status, res.body};
}

Json release(const std::string& version, const std::map<std::string, std::string>& files) {
  Json f = Json::object();
  for (const auto& [path, content] : files) f[version + "/" + path] = base::base64Encode(content);
  return Json{{"manifest", Json{{"version", version}}}, {"files", f}};
}

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The server's --state keeps the release beside its file: a server started
// again serves the same manifest, signature and files.
TEST(Releases, APublishedReleaseOutlastsARestart) {
  TempDir tmp;
  std::string dir = tmp / "state.json.releases";
  const std::string setup("new\0setup", 9);
  std::string signature;
  {
    Releases first(kSeed, dir);
    ASSERT_TRUE(first.load()) << "nothing published yet";
    EXPECT_EQ(get(first, "/download/latest/manifest.json").first, 404);
    ASSERT_EQ(first.publish(release("0.8.24", {{"VelmoraSetup", "old setup"}, {"notes", "hi"}})).status, 200);
    Reply r = first.publish(release("0.8.25", {{"VelmoraSetup", setup}}));
    ASSERT_EQ(r.status, 200);
    signature = r.body["signature"].get<std::string>();
  }
  Releases again(kSeed, dir);
  ASSERT_TRUE(again.load());
  using answer = std::pair<int, std::string>;
  EXPECT_EQ(get(again, "/download/latest/manifest.json"), (answer{200, R"({"version":"0.8.25"})"}));
  EXPECT_EQ(get(again, "/download/latest/manifest.json.sig"), (answer{200, signature + "\n"}));
  EXPECT_EQ(get(again, "/download/0.8.25/VelmoraSetup"), (answer{200, setup}));
  EXPECT_EQ(get(again, "/download/0.8.24/VelmoraSetup").first, 404) << "publishing again replaces the release";
  // Only what the last release names is kept: its index and its one file.
  EXPECT_EQ(namesIn(dir).size(), 2u);
}

TEST(Releases, ADamagedFolderIsSaidAtStart) {
  TempDir tmp;
  std::string dir = tmp / "releases";
  Releases r(kSeed, dir);
  ASSERT_EQ(r.publish(release("0.8.24", {{"VelmoraSetup", "setup"}})).status, 200);
  for (const auto& name : namesIn(dir))
    if (name != kReleaseIndex) ASSERT_TRUE(base::writeFileAtomic(dir + "/" + name, "changed"));
  auto st = Releases(kSeed, dir).load();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "read release " + dir + "/release.json: the file of 0.8.24/VelmoraSetup is missing or damaged");
}

}  // namespace
}  // namespace vintrel::devserver
