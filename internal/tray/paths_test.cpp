#include "tray/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "setup/setup.h"

namespace vintrel::tray {
namespace {

namespace fs = std::filesystem;

TEST(Paths, FromEnvironment) {
  std::map<std::string, std::string> env = {{"HOME", "/home/ana"}};
  auto get = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  // The setup's folder, where the tray finds the other programs.
  const std::string noOverride = setup::InstallDir([](const char*) -> const char* { return nullptr; });
  Paths p = Paths::fromEnvironment(get);
  EXPECT_EQ(p.installDir, noOverride);
  EXPECT_EQ(p.seenPath(), "/home/ana/.local/state/Velmora/seen-install");
  env["XDG_STATE_HOME"] = "/state";
  env["VINTREL_TEST_INSTALL_DIR"] = "/tmp/opt";
  p = Paths::fromEnvironment(get);
  EXPECT_EQ(p.installDir, "/tmp/opt");
  EXPECT_EQ(p.seenPath(), "/state/Velmora/seen-install");
  // Relative folders don't count.
  env = {{"XDG_STATE_HOME", "state"}, {"VINTREL_TEST_INSTALL_DIR", "opt"}};
  p = Paths::fromEnvironment(get);
  EXPECT_EQ(p.installDir, noOverride);
  EXPECT_EQ(p.seenPath(), "");
}

class PathsTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tray-paths-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "opt");
    p_.installDir = (root_ / "opt").string();
    p_.stateHome = (root_ / "state").string();
  }
  void TearDown() override { fs::remove_all(root_); }
  void stamp(const std::string& s) { std::ofstream(root_ / "opt" / "install-stamp") << s; }

  fs::path root_;
  Paths p_;
};

TEST_F(PathsTest, FirstRunOncePerInstall) {
  // No stamp, or an empty one: never a first run.
  EXPECT_FALSE(p_.justInstalled());
  stamp(" \n");
  EXPECT_FALSE(p_.justInstalled());

  stamp("2024-05-01T10:00:00Z 0.8.23\n");
  EXPECT_TRUE(p_.justInstalled());
  p_.markInstallSeen();
  EXPECT_FALSE(p_.justInstalled());
  struct stat st {};
  ASSERT_EQ(::stat(p_.seenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "state" / "Velmora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Installing the same version again writes a new stamp.
  stamp("2024-06-01T10:00:00Z 0.8.23");
  EXPECT_TRUE(p_.justInstalled());
}

TEST_F(PathsTest, AppTarget) {
  EXPECT_EQ(p_.appTarget(), "");
  fs::path app = root_ / "opt" / "Velmora";
  std::ofstream(app) << "#!/bin/sh\n";
  EXPECT_EQ(p_.appTarget(), "");  // not a program
  fs::permissions(app, fs::perms::owner_all);
  EXPECT_EQ(p_.appTarget(), app.string());
}

}  // namespace
}  // namespace vintrel::tray
