#include "desktop/remote_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "base/test_util.h"

namespace vintrel::desktop {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// A fresh folder whose "Velmora" child the files go to.
class TempHome {
 public:
  TempHome() {
    root_ = base::testing::makeTempDir("velmora-remote");
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string dir() const { return root_ + "/Velmora"; }
  std::string file(const char* name) const { return dir() + "/" + name; }

 private:
  std::string root_;
};

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(RemoteFiles, WritesPrivateFilesInTheirOwnForms) {
  TempHome home;
  RemoteFiles files(home.dir());
  auto c = files.updateSettings([](RemoteSettings& s) { s.clipboardNoSend = true; });
  ASSERT_TRUE(c.written) << c.written.error().message();
  EXPECT_EQ(modeOf(home.dir()), 0700);
  EXPECT_EQ(modeOf(home.file(kRemoteSettingsFile)), 0600);
  // A fresh file written by a clipboard switch shows `allowed` as null.
  EXPECT_EQ(*base::readFile(home.file(kRemoteSettingsFile)),
            "{\n  \"off\": false,\n  \"allowed\": null,\n  \"clipboardOff\": false,\n  \"clipboardNoSend\": true,\n"
            "  \"clipboardNoReceive\": false\n}");

  auto r = files.updateSessions([](RemoteSessions& all) {
    saveRecent(all, {.fqdn = "nas.net.example", .name = "nas", .os = "linux", .at = "2024-05-01T10:00:00.5+02:00"});
    setFavorite(all, "nas.net.example", true);
  });
  ASSERT_TRUE(r.written) << r.written.error().message();
  EXPECT_EQ(modeOf(home.file(kRemoteSessionsFile)), 0600);
  EXPECT_EQ(*base::readFile(home.file(kRemoteSessionsFile)),
            R"({"recent":[{"fqdn":"nas.net.example","name":"nas","os":"linux","at":"2024-05-01T10:00:00.5+02:00"}],)"
            R"("favorites":["nas.net.example"]})");
  EXPECT_EQ(files.sessions().toJSON(), r.value.toJSON());
}

TEST(RemoteFiles, ReadsKeyByKey) {
  TempHome home;
  ASSERT_TRUE(base::writeFileAtomic(home.file(kRemoteSettingsFile),
                                    R"({"off":"yes","allowed":["a.example",7,"b.example"],"clipboardOff":true,)"
                                    R"("clipboardNoReceive":1})"));
  ASSERT_TRUE(base::writeFileAtomic(home.file(kRemoteSessionsFile),
                                    R"({"recent":[{"fqdn":"a","name":5,"thumb":"x"},3],"favorites":{"a":1}})"));
  RemoteFiles files(home.dir());
  auto s = files.settings();
  EXPECT_FALSE(s.off);
  EXPECT_EQ(s.allowed, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_TRUE(s.clipboardOff);
  EXPECT_FALSE(s.clipboardNoReceive);
  auto r = files.sessions();
  ASSERT_EQ(r.recent.size(), 1u);
  EXPECT_EQ(r.recent[0].fqdn, "a");
  EXPECT_EQ(r.recent[0].name, "");
  EXPECT_TRUE(r.favorites.empty());
}

// A file or folder that another user could have planted or changed is
// never trusted: nothing is admitted without asking, and since the user
// may have turned remote control off in it, control counts as off.
TEST(RemoteFiles, IgnoresFilesOthersCouldWrite) {
  const char kPlanted[] = R"({"off":false,"allowed":["evil.net.example"]})";
  struct Case {
    const char* name;
    std::function<void(const TempHome&)> spoil;
  };
  const std::vector<Case> cases = {
      {"file writable by others", [](const TempHome& h) { ::chmod(h.file(kRemoteSettingsFile).c_str(), 0666); }},
      {"folder writable by others", [](const TempHome& h) { ::chmod(h.dir().c_str(), 0777); }},
      {"file of another user",
       [](const TempHome& h) { ASSERT_EQ(::chown(h.file(kRemoteSettingsFile).c_str(), 65534, 65534), 0); }},
      {"folder of another user", [](const TempHome& h) { ASSERT_EQ(::chown(h.dir().c_str(), 65534, 65534), 0); }},
      {"file is a link",
       [&](const TempHome& h) {
         std::string real = h.dir() + "/elsewhere.json";
         ASSERT_TRUE(base::writeFileAtomic(real, kPlanted));
         ASSERT_TRUE(base::removeFile(h.file(kRemoteSettingsFile)));
         ASSERT_EQ(::symlink(real.c_str(), h.file(kRemoteSettingsFile).c_str()), 0);
       }},
  };
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ASSERT_TRUE(base::writeFileAtomic(home.file(kRemoteSettingsFile), kPlanted));
    ASSERT_TRUE(RemoteFiles(home.dir()).settings().allowed.size() == 1) << "the fixture itself must be readable";
    c.spoil(home);
    std::vector<std::string> logged;
    RemoteFiles files(home.dir(), base::Logger([&](std::string_view l) { logged.emplace_back(l); }));
    auto st = files.settings();
    EXPECT_TRUE(st.allowed.empty());
    EXPECT_TRUE(st.off) << "an untrusted file turns nothing on";
    ASSERT_EQ(logged.size(), 2u) << "says why the file was ignored, and what that means";
    EXPECT_NE(logged[1].find("remote control counts as off"), std::string::npos) << logged[1];
  }
}

// Writing goes only to the user's own folder; where there is none, or it is
// not the user's, the change is refused and the old file stays.
TEST(RemoteFiles, RefusesToWriteOutsideAPrivateFolder) {
  RemoteFiles nowhere("");
  EXPECT_TRUE(nowhere.settings().allowed.empty());
  auto c = nowhere.updateSettings([](RemoteSettings& s) { s.off = true; });
  ASSERT_FALSE(c.written);
  EXPECT_NE(c.written.error().message().find("HOME"), std::string::npos) << c.written.error().message();
  EXPECT_TRUE(c.value.off) << "the changed settings come back all the same";

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  TempHome home;
  ASSERT_TRUE(base::writeFileAtomic(home.file(kRemoteSettingsFile), R"({"off":true})"));
  ASSERT_EQ(::chown(home.dir().c_str(), 65534, 65534), 0);
  RemoteFiles files(home.dir());
  auto w = files.updateSettings([](RemoteSettings& s) { s.off = false; });
  ASSERT_FALSE(w.written);
  EXPECT_EQ(*base::readFile(home.file(kRemoteSettingsFile)), R"({"off":true})");
}

TEST(RemoteFiles, FolderFromTheEnvironment) {
  const std::vector<std::tuple<const char*, std::map<std::string, std::string>, std::string>> cases = {
      {"config home", {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/Velmora"},
      {"home", {{"HOME", "/h"}}, "/h/.config/Velmora"},
      {"relative config home", {{"XDG_CONFIG_HOME", "c"}, {"HOME", "/h"}}, "/h/.config/Velmora"},
      {"nothing: no shared fallback", {{"TMPDIR", "/tmp"}}, ""},
      {"relative home", {{"HOME", "h"}}, ""},
  };
  for (const auto& [name, env, want] : cases) {
    auto get = [&env](const char* n) -> const char* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(remoteFilesDir(get), want) << name;
  }
}

RecentSession entry(std::string fqdn, std::string thumb = "") {
  return {.fqdn = std::move(fqdn), .name = "n", .os = "linux", .at = "t", .thumb = std::move(thumb)};
}

std::vector<std::string> fqdns(const RemoteSessions& s) {
  std::vector<std::string> out;
  for (const auto& r : s.recent) out.push_back(r.fqdn);
  return out;
}

TEST(RemoteSessionsChange, RecentList) {
  const std::string jpeg = std::string(kThumbPrefix) + "AAAA";
  RemoteSessions all;
  saveRecent(all, entry("a", jpeg));
  saveRecent(all, entry("b"));
  saveRecent(all, entry("a"));
  EXPECT_EQ(fqdns(all), (std::vector<std::string>{"a", "b"})) << "moved to the front, one entry";
  EXPECT_EQ(all.recent[0].thumb, jpeg) << "the old thumbnail survives a save without one";

  for (int i = 0; i < 12; i++) saveRecent(all, entry("m" + std::to_string(i)));
  ASSERT_EQ(all.recent.size(), kMaxRecentSessions);
  EXPECT_EQ(all.recent.front().fqdn, "m11");
  EXPECT_EQ(all.recent.back().fqdn, "m0") << "the 13th machine pushed the oldest out";

  forgetRecent(all, "m5");
  EXPECT_EQ(all.recent.size(), kMaxRecentSessions - 1);
}

TEST(RemoteSessionsChange, Thumbnails) {
  const std::string jpeg = std::string(kThumbPrefix) + "AAAA";
  const std::vector<std::tuple<const char*, std::string, bool>> cases = {
      {"jpeg", jpeg, true},
      {"png", "data:image/png;base64,AAAA", false},
      {"longest kept", std::string(kThumbPrefix) + std::string(kMaxThumbChars - kThumbPrefix.size(), 'A'), true},
      {"one too long", std::string(kThumbPrefix) + std::string(kMaxThumbChars - kThumbPrefix.size() + 1, 'A'), false},
  };
  for (const auto& [name, thumb, kept] : cases) {
    RecentSession s = entry("a", thumb);
    checkThumb(s);
    EXPECT_EQ(s.thumb.empty(), !kept) << name;
    EXPECT_EQ(s.fqdn, "a") << name;
  }
}

TEST(RemoteSessionsChange, FavoritesAndAllowed) {
  RemoteSessions all;
  setFavorite(all, "a", true);
  setFavorite(all, "b", true);
  setFavorite(all, "a", true);
  EXPECT_EQ(all.favorites, (std::vector<std::string>{"b", "a"})) << "on again moves it to the end";
  setFavorite(all, "b", false);
  EXPECT_EQ(all.favorites, (std::vector<std::string>{"a"}));

  RemoteSettings s;
  allowDevice(s, "a");
  allowDevice(s, "a");
  allowDevice(s, "");
  EXPECT_EQ(s.allowed, (std::vector<std::string>{"a"})) << "remembered twice, kept once";
  forgetDevice(s, "a");
  EXPECT_TRUE(s.allowed.empty());
  EXPECT_TRUE(s.toJSON()["allowed"].is_null());
  EXPECT_FALSE(s.toJSON().contains("allowedKeys"));
}

TEST(RemoteSessionsChange, RememberedMachinesKeepTheirNodeKeys) {
  RemoteSettings s;
  allowDevice(s, "a", "nodekey:1");
  allowDevice(s, "b");
  allowDevice(s, "a", "nodekey:2");  // let in again as another machine
  EXPECT_EQ(s.allowed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.allowedKeys, (std::map<std::string, std::string>{{"a", "nodekey:2"}}));

  // Written and read back; a file of an older version has no keys, and a
  // bad value keeps the rest.
  auto back = RemoteSettings::fromJSON(Value::parse(base::json::encode(s.toJSON())));
  EXPECT_EQ(back.allowedKeys, s.allowedKeys);
  auto old = RemoteSettings::fromJSON(Value::parse(R"({"allowed":["a"],"allowedKeys":{"a":7,"c":"nodekey:3"}})"));
  EXPECT_EQ(old.allowed, (std::vector<std::string>{"a"}));
  EXPECT_EQ(old.allowedKeys, (std::map<std::string, std::string>{{"c", "nodekey:3"}}));

  forgetDevice(s, "a");
  EXPECT_TRUE(s.allowedKeys.empty());
}

}  // namespace
}  // namespace vintrel::desktop
