// The bare "clipboard" on Linux: the sharing loop of a desktop session. It
// sends what is copied here (the X11 CLIPBOARD selection) to the owner's
// other computers, as `clipboard copy` does, and puts the copies they send
// (which the service keeps in its inbox) on the CLIPBOARD here. The
// workspace's rules hold as in the app: nothing from a password manager, a
// refused copy shown once a minute ("Not shared. ..."), copies reported to
// the clipboard history unless the workspace turned that off.
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"
#include "base/sync.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/clipboard.h"
#include "cmd/vintrel/clipboard_x11.h"
#include "daemon/drop_user.h"

namespace vintrel::cli {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A skip notice of one reason and kind shows at most this often.
constexpr auto kNoticeEvery = 60s;
// A service that doesn't answer is asked again after this.
constexpr auto kServiceRetry = 5s;
constexpr auto kInboxWait = 45s;
constexpr size_t kQueued = 8;
constexpr char kAutostartFile[] = "vintrel-clipboard.desktop";

using digest = std::array<unsigned char, 32>;

digest sha256(std::string_view b) {
  digest d{};
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha256(), nullptr);
  return d;
}

class sharingLoop {
 public:
  sharingLoop(x11Clipboard& x, loopOptions o) : x_(x), o_(o) {}

  // Another program's copy (on the X thread): shared on the sender's task.
  void copied(clipContent c) {
    if (o_.pasteOnly || seen(c)) return;
    (void)queue_.tryPush(std::move(c));
  }

  void sendLoop(const base::Context& ctx) {
    while (auto c = queue_.pop(ctx)) share(*c);
  }

  // The newest copy the service holds now: what was there before the loop
  // started is never pasted.
  void start(const base::Context& ctx) {
    auto r = localClient().ClipInbox(0, 0s, ctx);
    if (r) after_ = *r ? (*r)->seq : 0;
  }

  // The copies the service takes from the other computers from now on,
  // onto the CLIPBOARD here.
  void pasteLoop(const base::Context& ctx) {
    std::string lastProblem;
    while (!ctx.done()) {
      auto r = localClient().ClipInbox(after_.value_or(0), after_ ? kInboxWait : 0s, ctx);
      if (!r) {
        if (ctx.done()) return;
        if (r.error().message() != lastProblem) writeErr(fmt::format("vintrel clipboard: {}\n", r.error()));
        lastProblem = r.error().message();
        base::systemClock().sleep(ctx, kServiceRetry);
        continue;
      }
      lastProblem.clear();
      bool first = !after_;
      std::optional<daemon::ClipCopy> copy = std::move(*r);
      after_ = copy ? copy->seq : after_.value_or(0);
      if (first || !copy) continue;
      clipContent c{copy->image.empty() ? copy->text : "", copy->image};
      remember(c);
      x_.set(std::move(c));
    }
  }

 private:
  // Whether c is what was last seen or put here; remembers it otherwise.
  bool seen(const clipContent& c) {
    std::lock_guard l(mu_);
    // Only what is on the clipboard now is known: a text, then a picture,
    // then that text again makes three copies.
    if (c.png.empty()) {
      lastImg_ = {};
      if (c.text == last_) return true;
      last_ = c.text;
      return false;
    }
    last_.clear();
    digest d = sha256(c.png);
    if (d == lastImg_) return true;
    lastImg_ = d;
    return false;
  }

  // A copy put here from elsewhere is known, so it never goes back.
  void remember(const clipContent& c) {
    std::lock_guard l(mu_);
    if (c.png.empty()) {
      last_ = c.text;
      lastImg_ = {};
    } else {
      lastImg_ = sha256(c.png);
      last_.clear();
    }
  }

  // Whether c is the newest copy the service took from the other computers:
  // put here by the desktop app (before this loop put it here itself, or
  // while it only sends), it isn't sent back to them.
  static bool cameFromThere(const clipContent& c) {
    auto r = localClient().ClipInbox(0, 0s);
    if (!r || !*r) return false;
    const daemon::ClipCopy& n = **r;
    return c.png.empty() ? n.image.empty() && n.text == c.text : n.image == c.png;
  }

  void notice(std::string_view reason, std::string_view kind, const clipfilter::Rules& rules) {
    std::string msg = clipfilter::SkipMessage(reason, kind, kClipPlace, rules);
    if (msg.empty()) return;
    std::string key = fmt::format("{}/{}", reason, kind);
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard l(mu_);
      auto it = told_.find(key);
      if (it != told_.end() && now - it->second < kNoticeEvery) return;
      told_[key] = now;
    }
    writeErr("Not shared. " + msg + "\n");
    if (auto me = daemon::userByID(::getuid())) (void)daemon::notifyUser(*me, "Copy not shared", msg);
  }

  void share(const clipContent& c) {
    clipSharer sh;
    if (auto ok = sh.refresh(); !ok) {
      writeErr(fmt::format("vintrel clipboard: not shared: {}\n", ok.error()));
      return;
    }
    if (!sh.on() || cameFromThere(c)) return;
    clipfilter::Rules rules = sh.rules();
    int64_t at = nowMs();
    std::vector<sent> results;
    if (c.png.empty()) {
      if (auto v = rules.Allows(c.text); !v.ok) return notice(v.reason, clipfilter::KindOf(c.text), rules);
      results = sendTo(sh, c.text, "", at, kTextTimeout);
      if (!rules.HistoryOff) (void)localClient().ReportClip(c.text);
    } else {
      if (rules.NoImages) return notice(clipfilter::kKindNotShared, clipfilter::kImage, rules);
      if (c.png.size() > kMaxClipImage) return notice(clipfilter::kTooBig, clipfilter::kImage, rules);
      results = sendTo(sh, "", c.png, at, kImageTimeout);
      if (!rules.HistoryOff && c.png.size() <= kMaxHistoryImage) (void)localClient().ReportClipImage(c.png);
    }
    std::vector<std::string> took = tellRefusals(results);
    if (!took.empty() && errIsConsole()) writeErr(fmt::format("Copied to {}.\n", fmt::join(took, ", ")));
  }

  x11Clipboard& x_;
  loopOptions o_;
  // The last copy seen in the service's inbox; none until it answered.
  std::optional<uint64_t> after_;
  base::Queue<clipContent> queue_{kQueued};
  std::mutex mu_;
  std::string last_;
  digest lastImg_{};
  std::map<std::string, std::chrono::steady_clock::time_point> told_;
};

// A word of an Exec line, quoted when it needs it (desktop entry rules).
std::string execWord(std::string_view w) {
  if (!w.empty() && w.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string_view::npos) return std::string(w);
  std::string out = "\"";
  for (char ch : w) {
    if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') out += '\\';
    if (ch == '%') out += '%';
    out += ch;
  }
  return out + "\"";
}

}  // namespace

base::Result<std::string> installAutostart(const loopOptions& o) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return base::fail(base::sysError("find this program", ec.value()));
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  fs::path config;
  if (xdg && *xdg == '/') {
    config = xdg;
  } else if (home && *home) {
    config = fs::path(home) / ".config";
  } else {
    return base::failf("can't tell where your settings go: HOME isn't set");
  }
  fs::path dir = config / "autostart";
  fs::create_directories(dir, ec);
  if (ec) return base::fail(base::sysError("create " + dir.string(), ec.value()));
  std::string exec = execWord(exe.string()) + " clipboard";
  if (o.sendOnly) exec += " --send-only";
  if (o.pasteOnly) exec += " --paste-only";
  std::string entry = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Velmora shared clipboard\n"
      "Comment=Shares the clipboard with your other computers\n"
      "Exec={}\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "X-GNOME-Autostart-enabled=true\n",
      exec);
  std::string path = (dir / kAutostartFile).string();
  VTRY(base::writeFileAtomic(path, entry, 0644));
  return path;
}

base::Status clipboardLoop(const loopOptions& o) {
  VASSIGN(auto x, x11Clipboard::open());
  if (errIsConsole()) {
    std::string what = o.sendOnly    ? "Sending what's copied here to your other computers"
                       : o.pasteOnly ? "Pasting what's copied on your other computers here"
                                     : "Sharing this desktop's clipboard with your other computers";
    writeErr(what + ". Ctrl+C stops.\n");
  }
  base::Context ctx = interruptContext();
  auto [loopCtx, stop] = base::withCancel(ctx);
  sharingLoop loop(*x, o);
  if (!o.sendOnly) loop.start(loopCtx);
  std::jthread sender([&loop, c = loopCtx] { loop.sendLoop(c); });
  std::jthread paster;
  if (!o.sendOnly) paster = std::jthread([&loop, c = loopCtx] { loop.pasteLoop(c); });
  base::Status r = x->run(loopCtx, [&loop](clipContent c) { loop.copied(std::move(c)); });
  stop();
  return r;
}

}  // namespace vintrel::cli
