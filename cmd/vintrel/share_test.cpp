#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "client/test_util.h"
#include "cmd/vintrel/share.h"
#include "cmd/vintrel/local_api_test.h"
#include "cmd/vintrel/testutil_test.h"
#include "http/server.h"

namespace vintrel::cli {
namespace {

namespace json = base::json;
using client::testing::TempDir;
using testing::captured;

daemon::PeerView peer(std::string name, std::string ip, std::string user, bool online = true) {
  daemon::PeerView p;
  p.name = std::move(name);
  p.fqdn = p.name + ".vintrel.test.";
  p.ipv4 = std::move(ip);
  p.user = std::move(user);
  p.online = online;
  return p;
}

daemon::Snapshot running() {
  daemon::Snapshot s;
  s.backendState = daemon::kRunning;
  s.self = daemon::SelfView{"alpha", "alpha.vintrel.test", "100.64.0.1", "", "ann@example.com"};
  s.peers = {peer("beta", "100.64.0.2", "ann@example.com"), peer("Laptop", "100.64.0.3", "ann@example.com"),
             peer("carol-pc", "100.64.0.4", "carol@example.com"), peer("gamma", "100.64.0.5", "Ann@example.com")};
  return s;
}

TEST(Share, FindPeer) {
  daemon::Snapshot s = running();
  struct Case {
    const char* name;
    std::string device;
    std::string found;  // the peer's name, or the error
  } cases[] = {
      {"name in another case, trailing dot", " laptop. ", "Laptop"},
      {"mesh address", "100.64.0.2", "beta"},
      {"full name", "BETA.vintrel.test.", "beta"},
      {"another user's machine", "carol-pc", "you have no device called \"carol-pc\"; yours are: beta, Laptop"},
      {"user differing only in case", "gamma", "you have no device called \"gamma\"; yours are: beta, Laptop"},
  };
  for (const auto& c : cases) {
    auto r = findPeer(c.device, s);
    EXPECT_EQ(r ? r->name : r.error().message(), c.found) << c.name;
  }
  daemon::Snapshot alone = running();
  alone.peers = {peer("carol-pc", "100.64.0.4", "carol@example.com")};
  EXPECT_EQ(findPeer("x", alone).error().message(), "you have no other devices in this workspace yet");
  alone.self->user.clear();
  EXPECT_EQ(findPeer("x", alone).error().message(),
            "this machine has no owner: files and wakes go between one person's own devices");
}

TEST(Share, SizeText) {
  EXPECT_EQ(sizeText(0), "0 bytes");
  EXPECT_EQ(sizeText(-5), "-5 bytes");
  EXPECT_EQ(sizeText(1023), "1023 bytes");
  EXPECT_EQ(sizeText(1024), "1 KB");
  EXPECT_EQ(sizeText(1048576), "1.0 MB");
  EXPECT_EQ(sizeText(1073741824), "1.0 GB");
  EXPECT_EQ(sizeText(1610612736), "1.5 GB");
}

TEST(Share, PrintableKeepsTheTerminalOurs) {
  EXPECT_EQ(printable("plain\ttext\nnext line"), "plain\ttext\nnext line");
  EXPECT_EQ(printable("\x1b]0;owned\x07\x1b[2Jred"), "?]0;owned??[2Jred");
  EXPECT_EQ(printable("caf\u00e9 \u2713"), "caf\u00e9 \u2713");
  EXPECT_EQ(printable("c1 \u009b31m and del \x7f"), "c1 ?31m and del ?");
  EXPECT_EQ(printable("cr\r\n"), "cr?\n");
  EXPECT_EQ(printable(std::string("bad \xff byte")), "bad ? byte");
  EXPECT_EQ(printable("rm -rf /tmp/x \u202E# safe\u202C"), "rm -rf /tmp/x ?# safe?") << "no reordering either";
}

// A stand-in for the node service: the status it gives, and the history
// reports and inbox copies it takes or holds.
struct fakeService : testing::fakeLocalAPI {
  std::mutex mu;
  daemon::Snapshot snap = running();
  std::vector<std::string> reports;
  std::string inbox = R"({"copy":null})";
  decltype(inIsConsole) savedIn = inIsConsole;
  decltype(readInput) savedRead = readInput;
  decltype(outIsTerminal) savedTerm = outIsTerminal;
  std::string input;
  bool terminal = false;

  fakeService() {
    router.handle("GET", "/localapi/v0/status", [this](http::ServerRequest&, http::ServerResponse& res) {
      std::lock_guard l(mu);
      res.json(200, json::compact(snap.toJSON()));
    });
    router.handle("POST", "/localapi/v0/clipboard", [this](http::ServerRequest& req, http::ServerResponse& res) {
      std::lock_guard l(mu);
      reports.push_back(req.body);
      res.status = 204;
    });
    router.handle("GET", "/localapi/v0/clip-inbox", [this](http::ServerRequest& req, http::ServerResponse& res) {
      std::lock_guard l(mu);
      reports.push_back(req.target);
      res.json(200, inbox);
    });
    listen(false);
    inIsConsole = [] { return false; };
    readInput = [this](size_t n) -> base::Result<std::string> { return input.substr(0, n); };
    outIsTerminal = [this] { return terminal; };
  }
  ~fakeService() {
    stop();
    inIsConsole = savedIn;
    readInput = savedRead;
    outIsTerminal = savedTerm;
  }
};

TEST(Share, CopyRefusesBeforeSendingAnything) {
  fakeService svc;
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> features;
    std::string err;
  } cases[] = {
      {"only blanks and line breaks", " \n\t\n", {}, "vintrel: nothing to copy: what was piped in is empty\n"},
      {"too long", std::string(65537, 'a'), {}, "vintrel: too long: text up to 64 KB is shared\n"},
      {"secret", "AKIAZ5GMHYJ6TCRX7QPW\n", {},
       "vintrel: not sent: It looks like a secret (a key, a token or a password), so it stays on this computer.\n"},
      {"code not shared", "git commit -m fix\n", {"shared-clipboard-no-code"},
       "vintrel: not sent: Your workspace keeps code and commands on the computer they're copied on.\n"},
      {"images not shared", std::string("\x89PNG\r\n\x1a\n", 8) + "data", {"shared-clipboard-no-images"},
       "vintrel: not sent: Your workspace keeps images on the computer they're copied on.\n"},
      {"image over 10 MiB", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(11 << 20, 'x'), {},
       "vintrel: not sent: It's too big: images up to 10 MB are shared.\n"},
      {"sharing off", "hello", {"shared-clipboard-off"},
       "vintrel: the shared clipboard is off: this machine isn't connected, or your workspace turned it off "
       "(Settings → Shared clipboard)\n"},
      {"clip rules without a target", "hello", {"clip-rules"},
       "vintrel: none of your other computers is online to take it (copies only go between your own computers)\n"},
  };
  for (const auto& c : cases) {
    svc.input = c.input;
    {
      std::lock_guard l(svc.mu);
      svc.snap.features = c.features;
      svc.reports.clear();
    }
    captured cap;
    EXPECT_EQ(cap.run({"clip", "copy"}), 1) << c.name;
    EXPECT_EQ(cap.err, c.err) << c.name;
    std::lock_guard l(svc.mu);
    // Refused copies aren't reported; one refused for want of a target is.
    EXPECT_EQ(svc.reports.size(), std::string(c.name) == "clip rules without a target" ? 1u : 0u) << c.name;
  }

  svc.snap.features.clear();
  inIsConsole = [] { return true; };
  captured cap;
  EXPECT_EQ(cap.run({"clipboard", "copy"}), 1);
  EXPECT_EQ(cap.err,
            "vintrel: pipe something in: `echo hello | vintrel clipboard copy`, or `vintrel clipboard copy < file.txt`\n");
  captured extra;
  EXPECT_EQ(extra.run({"clipboard", "copy", "now"}), 2);
  EXPECT_TRUE(extra.err.starts_with("usage: echo hello | vintrel clipboard copy\n")) << extra.err;
}

TEST(Share, PasteShowsRemoteTextSafely) {
  fakeService svc;
  svc.inbox = R"({"copy":{"seq":3,"text":"hi \u001b[31mthere","at":1,"from":"beta"}})";
  svc.terminal = true;
  captured cap;
  EXPECT_EQ(cap.run({"clipboard", "paste"}), 0);
  EXPECT_EQ(cap.out, "hi ?[31mthere\n");
  svc.terminal = false;
  captured piped;
  EXPECT_EQ(piped.run({"clip", "paste"}), 0);
  EXPECT_EQ(piped.out, "hi \x1b[31mthere") << "a file gets the text as it came";

  svc.inbox = R"({"copy":{"seq":4,"text":"","image":"iVBORw0KGgo=","at":1,"from":"beta"}})";
  svc.terminal = true;
  captured image;
  EXPECT_EQ(image.run({"clip", "paste"}), 1);
  EXPECT_EQ(image.err,
            "vintrel: the latest copy (from beta) is an image: save it with `vintrel clipboard paste > image.png`\n");

  svc.inbox = R"({"copy":null})";
  captured none;
  EXPECT_EQ(none.run({"clip", "paste"}), 1);
  EXPECT_EQ(none.err,
            "vintrel: nothing copied in the last hour: copy something on another of your computers, then run this "
            "again (or `vintrel clipboard paste --wait`)\n");
  std::lock_guard l(svc.mu);
  EXPECT_EQ(svc.reports.back(), "/localapi/v0/clip-inbox?after=0&wait=0");
}

// Sets an environment variable for the life of the object.
struct envSet {
  std::string name;
  std::optional<std::string> saved;
  envSet(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) saved = v;
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~envSet() {
    if (saved) {
      ::setenv(name.c_str(), saved->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

TEST(Share, BareClipboardRunsTheDesktopLoop) {
  TempDir config;
  envSet xdg("XDG_CONFIG_HOME", config.path().c_str());
  envSet display("DISPLAY", nullptr);
  captured both;
  EXPECT_EQ(both.run({"clipboard", "--send-only", "--paste-only"}), 2);
  EXPECT_EQ(both.err, "vintrel: choose --send-only or --paste-only, not both\n");

  captured bare;
  EXPECT_EQ(bare.run({"clip"}), 1);
  EXPECT_EQ(bare.err, "vintrel: no X display: run this in a desktop session (DISPLAY isn't set)\n");

  // --install adds the autostart entry first, with the flags it was given.
  captured install;
  EXPECT_EQ(install.run({"clipboard", "--install", "--send-only"}), 1);
  std::string entry = config / "autostart/vintrel-clipboard.desktop";
  EXPECT_EQ(install.err, "Added " + entry + ": your desktop sessions share the clipboard from now on.\n"
                         "vintrel: no X display: run this in a desktop session (DISPLAY isn't set)\n");
  auto text = base::readFile(entry);
  ASSERT_TRUE(text);
  std::error_code ec;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  EXPECT_EQ(*text, "[Desktop Entry]\nType=Application\nName=Velmora shared clipboard\n"
                   "Comment=Shares the clipboard with your other computers\nExec=" + exe +
                       " clipboard --send-only\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
}

TEST(Share, DropRefusals) {
  fakeService svc;
  TempDir files;
  std::string a = files / "a.txt";
  ASSERT_TRUE(base::writeFileAtomic(a, "x"));
  std::string folder = files.path();
  struct Case {
    const char* name;
    Args args;
    std::string backendState;
    std::vector<std::string> features;
    std::string err;
    int status = 1;
  } cases[] = {
      {"one argument", {"drop", "a.txt"}, "Running", {}, "vintrel: usage: vintrel drop <file>... <device>\n", 2},
      {"not connected", {"drop", a, "beta"}, "Stopped", {}, "vintrel: not connected: run `vintrel up` first\n"},
      {"drops off", {"drop", a, "beta"}, "Running", {"file-drops-off"},
       "vintrel: file drops are off in your workspace (Settings → Devices in the dashboard)\n"},
      {"offline", {"drop", a, "offline-box"}, "Running", {},
       "vintrel: offline-box is offline. Wake it with `vintrel wake offline-box`, or try again when it's on\n"},
      {"a folder among the files", {"drop", a, folder, "beta"}, "Running", {},
       "vintrel: " + folder + " is a folder: send the files in it, or zip it first\n"},
      {"a missing file", {"drop", a, folder + "/nope", "beta"}, "Running", {},
       "vintrel: stat " + folder + "/nope: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard l(svc.mu);
      svc.snap.backendState = c.backendState;
      svc.snap.features = c.features;
      svc.snap.peers.push_back(peer("offline-box", "100.64.0.9", "ann@example.com", false));
    }
    captured cap;
    EXPECT_EQ(cap.run(c.args), c.status) << c.name;
    EXPECT_EQ(cap.err.substr(0, c.err.size()), c.err) << c.name;
  }
  // Asked for, the usage is the help: on standard output, status 0.
  captured help;
  EXPECT_EQ(help.run({"drop", "-h", "beta"}), 0);
  EXPECT_TRUE(help.out.starts_with("usage: vintrel drop <file>... <device>\n")) << help.out;
  EXPECT_EQ(help.err, "");
}

TEST(Share, SetShowsWhatTheFlagsLeft) {
  TempDir dir;
  struct Case {
    const char* name;
    Args flags;
    std::string out;
  } cases[] = {
      {"no flags", {},
       "Nothing to change. Current settings:\n"
       "  advertise routes     none\n"
       "  advertise exit node  false\n"
       "  exit node            none\n"
       "  exit node strict     false\n"
       "  accept routes        true\n"},
      {"exit node only", {"--exit-node", " beta "},
       "  advertise routes     none\n"
       "  advertise exit node  false\n"
       "  exit node            beta\n"
       "  exit node strict     false\n"
       "  accept routes        true\n"},
      {"offers", {"--advertise-exit-node", "--advertise-routes=10.1.0.0/16,10.0.0.0/24", "--accept-routes=false"},
       "  advertise routes     10.0.0.0/24, 10.1.0.0/16\n"
       "  advertise exit node  true\n"
       "  exit node            beta\n"
       "  exit node strict     false\n"
       "  accept routes        false\n"
       "\nApprove the routes on the Routes page in the dashboard to start using them.\n"},
      {"offer switched off", {"--advertise-exit-node=false", "--advertise-routes="},
       "  advertise routes     none\n"
       "  advertise exit node  false\n"
       "  exit node            beta\n"
       "  exit node strict     false\n"
       "  accept routes        false\n"},
  };
  for (const auto& c : cases) {
    Args args = {"set", "--state-dir", dir.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    captured cap;
    EXPECT_EQ(cap.run(args), 0) << c.name << cap.err;
    EXPECT_EQ(cap.out, c.out) << c.name;
  }
  captured bad;
  EXPECT_EQ(bad.run({"set", "--state-dir", dir.path(), "--advertise-routes", "0.0.0.0/0"}), 2);
  EXPECT_EQ(bad.err, "vintrel: use --advertise-exit-node to offer this machine as an exit node\n");
}

}  // namespace
}  // namespace vintrel::cli
