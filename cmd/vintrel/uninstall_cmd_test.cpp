#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "cmd/vintrel/testutil_test.h"
#include "setup/setup.h"

namespace vintrel::cli {
namespace {

namespace fs = std::filesystem;
using testing::captured;

// The setup's machine in a folder of the test, with what it asks of the
// user and of pkexec recorded.
struct setupMachine {
  setup::System saved = setup::defaultSystem();
  std::string root;
  std::vector<std::string> ran;
  std::vector<std::vector<std::string>> relaunched;
  std::vector<std::pair<std::string, bool>> messages;  // the dialogs shown
  std::string told;                                    // standard error
  bool root_ = true;
  bool terminal = false;

  setupMachine() {
    std::string t = (fs::temp_directory_path() / "vintrel-uninstall-XXXXXX").string();
    root = ::mkdtemp(t.data());
    auto& sys = setup::defaultSystem();
    sys.paths = setup::Paths{.installDir = root + "/opt/Vintrel",
                             .stateDir = root + "/var/lib/VintrelService",
                             .tokenDir = root + "/run/VintrelGUI",
                             .storeDir = root + "/var/lib/VintrelSetup",
                             .applicationsDir = root + "/apps",
                             .autostartDir = root + "/autostart",
                             .unitDir = root + "/units",
                             .polkitDir = root + "/polkit"};
    sys.nft = root + "/no-nft";
    sys.runner = [this](const base::Context&, const base::Command& c) -> base::Result<base::ProcessResult> {
      std::string line = c.program;
      for (const auto& a : c.args) line += " " + a;
      ran.push_back(line);
      return base::ProcessResult{.exitCode = 0};
    };
    sys.signalPrograms = [](const std::vector<std::string>&, int) { return size_t(0); };
    sys.elevated = [this] { return root_; };
    sys.systemdRunning = [] { return false; };
    sys.consoleUser = [] { return std::optional<setup::ConsoleUser>(); };
    sys.installingUser = [] { return std::string(); };
    sys.warn = [this](std::string_view s) { told += s; };
    sys.terminal = [this] { return terminal; };
    sys.relaunchElevated = [this](const std::vector<std::string>& args) {
      relaunched.push_back(args);
      return base::Status{};
    };
    sys.message = [this](const std::string& text, bool error) { messages.push_back({text, error}); };
  }
  ~setupMachine() {
    setup::defaultSystem() = saved;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void installed() {
    for (const char* f : {"vintrel", "vintrel-tray", "Velmora"})
      ASSERT_TRUE(base::writeFileAtomic(root + "/opt/Vintrel/" + f, "program", 0755));
    ASSERT_TRUE(base::writeFileAtomic(root + "/var/lib/VintrelService/state.json", "{}"));
  }
};

TEST(UninstallCmd, RemovesAfterAskingForRootAndKeepsTheKeysUnlessTheFirstWordSaysSo) {
  struct tc {
    std::string name;
    Args args;
    bool keepsState;
  };
  for (const auto& c : std::vector<tc>{
           {"no flag", {"uninstall"}, true},
           {"--remove-keys", {"uninstall", "--remove-keys"}, false},
           {"--remove-keys later", {"uninstall", "now", "--remove-keys"}, true},
       }) {
    SCOPED_TRACE(c.name);
    setupMachine m;
    m.installed();
    captured cap;
    // Not root: the same command again through pkexec, nothing removed here.
    m.root_ = false;
    EXPECT_EQ(cap.run(c.args), 0);
    EXPECT_EQ(m.relaunched, std::vector<Args>{c.args});
    EXPECT_TRUE(fs::exists(m.root + "/opt/Vintrel/vintrel"));

    m.root_ = true;
    EXPECT_EQ(cap.run(c.args), 0) << cap.err;
    // With the keys go the machine's sign-in at the server, first.
    std::vector<std::string> want = {m.root + "/opt/Vintrel/vintrel service uninstall"};
    if (!c.keepsState) want.insert(want.begin(), m.root + "/opt/Vintrel/vintrel logout");
    EXPECT_EQ(m.ran, want);
    EXPECT_FALSE(fs::exists(m.root + "/opt/Vintrel"));
    EXPECT_EQ(fs::exists(m.root + "/var/lib/VintrelService/state.json"), c.keepsState);
    EXPECT_EQ(m.messages, (std::vector<std::pair<std::string, bool>>{{"Velmora has been removed.", false}}));
  }
}

TEST(UninstallCmd, ProblemsAreShownAndAPackageInstallIsLeftToApt) {
  setupMachine m;
  captured cap;
  // Nothing installed: the service can't be removed, and the user hears it.
  EXPECT_EQ(cap.run({"uninstall"}), 0);
  ASSERT_EQ(m.messages.size(), 1u);
  EXPECT_EQ(m.messages[0].first, "Velmora was removed, with problems:\n\nthe service can't be removed: " + m.root +
                                     "/opt/Vintrel/vintrel is missing");
  EXPECT_TRUE(m.messages[0].second);

  m.installed();
  m.messages.clear();
  ASSERT_TRUE(base::writeFileAtomic(m.root + "/var/lib/VintrelSetup/uninstall.json", R"({"Package": "vintrel"})"));
  EXPECT_EQ(cap.run({"uninstall", "--remove-keys"}), 1);
  EXPECT_NE(cap.err.find("sudo apt remove vintrel"), std::string::npos) << cap.err;
  EXPECT_TRUE(m.messages.empty());
  EXPECT_TRUE(fs::exists(m.root + "/var/lib/VintrelService/state.json"));
  EXPECT_TRUE(fs::exists(m.root + "/opt/Vintrel/vintrel"));
}

// Typed in a terminal, the command prints how it went and returns; a
// dialog that waits for OK only where no terminal is attached.
TEST(UninstallCmd, ATerminalGetsTheTextAndNoDialog) {
  struct tc {
    std::string name;
    bool terminal;
    bool installed;
    bool error;
  };
  for (const auto& c : std::vector<tc>{
           {"removed, at a terminal", true, true, false},
           {"removed, from a menu", false, true, false},
           {"with problems, at a terminal", true, false, true},
           {"with problems, from a menu", false, false, true},
       }) {
    SCOPED_TRACE(c.name);
    setupMachine m;
    if (c.installed) m.installed();
    m.terminal = c.terminal;
    captured cap;
    EXPECT_EQ(cap.run({"uninstall"}), 0);
    std::string want = c.error ? "Velmora was removed, with problems:\n\nthe service can't be removed: " + m.root +
                                     "/opt/Vintrel/vintrel is missing"
                               : "Velmora has been removed.";
    EXPECT_EQ(m.told, want + "\n");
    std::vector<std::pair<std::string, bool>> shown;
    if (!c.terminal) shown.push_back({want, c.error});
    EXPECT_EQ(m.messages, shown);
  }
}

}  // namespace
}  // namespace vintrel::cli
