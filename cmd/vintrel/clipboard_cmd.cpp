// "clipboard" (also "clip"): shell pipes to the shared clipboard. "copy"
// sends what is piped in to the owner's other computers; "paste" prints the
// latest copy the service took from them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"
#include "base/text.h"
#include "client/options.h"
#include "clipfilter/clipfilter.h"
#include "clipfilter/text.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/clipboard.h"
#include "cmd/vintrel/share.h"
#include "http/client.h"

namespace vintrel::cli {

namespace {

constexpr size_t kMaxInput = kMaxClipImage + 1;  // 10 MiB and one byte: more is too big
constexpr auto kPasteWait = std::chrono::seconds(45);
constexpr size_t kMaxErrorText = 512;

bool hasFeature(const daemon::Snapshot& s, std::string_view f) {
  return std::find(s.features.begin(), s.features.end(), f) != s.features.end();
}

}  // namespace

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Status clipSharer::refresh() {
  VASSIGN(daemon::Snapshot s, localClient().Status());
  if (!s.self || s.self->user.empty())
    return base::fail(base::Error("this machine has no owner to share a clipboard with (tagged, or not signed in)"));
  std::lock_guard l(mu_);
  snap_ = std::move(s);
  return {};
}

bool clipSharer::on() const {
  std::lock_guard l(mu_);
  return snap_.backendState == daemon::kRunning && snap_.self && !snap_.self->user.empty() &&
         !hasFeature(snap_, "shared-clipboard-off");
}

clipfilter::Rules clipSharer::rules() const {
  std::lock_guard l(mu_);
  return clipfilter::FromFeatures(snap_.features);
}

std::vector<daemon::PeerView> clipSharer::mine() const {
  std::lock_guard l(mu_);
  std::vector<daemon::PeerView> out;
  for (const auto& p : snap_.peers)
    if (p.online && !p.user.empty() && p.user == snap_.self->user && p.ipv4 != snap_.self->ipv4) out.push_back(p);
  return out;
}

bool clipSharer::feature(std::string_view f) const {
  std::lock_guard l(mu_);
  return hasFeature(snap_, f);
}

std::vector<sent> sendTo(const clipSharer& sh, const std::string& text, std::string_view image, int64_t at,
                         std::chrono::seconds timeout) {
  base::json::Value msg = base::json::Value::object();
  msg["text"] = text;
  if (!image.empty()) msg["image"] = base::base64Encode(image);
  msg["at"] = at;
  msg["sent"] = nowMs();
  const std::string body = base::json::compact(msg);

  http::ClientOptions co;
  co.timeout = timeout;
  co.noProxy = true;
  http::Client client(co);
  std::vector<daemon::PeerView> targets = sh.mine();
  if (sh.feature("clip-rules"))
    std::erase_if(targets, [&](const daemon::PeerView& p) { return !sh.feature("clip-to:" + p.ipv4); });

  std::mutex mu;
  std::vector<sent> results;
  std::vector<std::jthread> tasks;
  for (const auto& p : targets) {
    tasks.emplace_back([&, p] {
      http::Request req;
      req.method = "POST";
      std::string host = p.ipv4.find(':') != std::string::npos ? "[" + p.ipv4 + "]" : p.ipv4;
      req.url = fmt::format("http://{}:{}/clip/v0", host, kClipPeerPort);
      req.headers.set("Content-Type", "application/json");
      req.body = body;
      auto res = client.request(base::Context::background(), req);
      sent r{p.name, ""};
      if (!res) {
        r.err = "it didn't answer (is the Velmora app running there?)";
      } else if (res->status >= 300) {
        r.err = std::string(base::trimSpace(std::string_view(res->body).substr(0, kMaxErrorText)));
        if (r.err.empty()) r.err = res->reason.empty() ? std::to_string(res->status) : fmt::format("{} {}", res->status, res->reason);
      }
      std::lock_guard l(mu);
      results.push_back(std::move(r));
    });
  }
  tasks.clear();
  return results;
}

std::vector<std::string> tellRefusals(const std::vector<sent>& results) {
  std::vector<std::string> took;
  for (const auto& r : results) {
    if (r.err.empty()) {
      took.push_back(r.name);
    } else {
      writeErr(fmt::format("Not sent to {}: {}\n", r.name, r.err));
    }
  }
  return took;
}

namespace {

// Runs the armed history report when the command ends, however it ends.
struct historyReport {
  std::function<void()> fn;
  ~historyReport() {
    if (fn) fn();
  }
};

constexpr std::string_view kClipboardUsage =
    "Usage:\n"
    "  echo hello | vintrel clipboard copy   send what's piped in (text, or a PNG image) to your other computers\n"
    "  vintrel clipboard paste [--wait]      print the latest copy from your other computers\n"
    "  vintrel clipboard                     share this desktop session's clipboard with your other computers\n"
    "\n"
    "Options of the desktop session's sharing:\n"
    "  --install      start it with every desktop session (adds an autostart entry), then run\n"
    "  --send-only    send what's copied here, but don't paste what's copied on the others\n"
    "  --paste-only   paste what's copied on the others, but keep what's copied here\n"
    "\n"
    "Run \"vintrel clipboard copy -h\" or \"vintrel clipboard paste -h\" for more.\n";

std::string copyUsage() {
  return fmt::format(
      "usage: echo hello | {} clipboard copy\n\nSends what's piped in (text, or a PNG image) to your other "
      "computers' clipboards.\nOne line break at the end is dropped, so pasting it doesn't run it.\n",
      client::programName);
}

base::Status clipCopy(const Args& args) {
  base::FlagSet fs("copy");
  fs.setUsage([](const base::FlagSet& f) { f.write(copyUsage()); });
  parseFlags(fs, args, true);
  if (!fs.args().empty()) {
    writeErr(copyUsage());
    exitNow(2);
    return {};
  }
  if (inIsConsole())
    return base::failf("pipe something in: `echo hello | {0} clipboard copy`, or `{0} clipboard copy < file.txt`",
                       client::programName);
  VASSIGN(std::string in, readInput(kMaxInput));
  clipSharer sh;
  VTRY(sh.refresh());
  if (!sh.on())
    return base::fail(base::Error(
        "the shared clipboard is off: this machine isn't connected, or your workspace turned it off (Settings → "
        "Shared clipboard)"));
  clipfilter::Rules rules = sh.rules();
  int64_t at = nowMs();

  std::string text, image;
  historyReport history;  // after text and image, which it reads
  if (in.starts_with(kPNGSignature)) {
    if (rules.NoImages)
      return base::fail(base::Error(
          "not sent: " + clipfilter::SkipMessage(clipfilter::kKindNotShared, clipfilter::kImage, kClipPlace, rules)));
    if (in.size() >= kMaxInput)
      return base::fail(base::Error(
          "not sent: " + clipfilter::SkipMessage(clipfilter::kTooBig, clipfilter::kImage, kClipPlace, rules)));
    image = std::move(in);
    if (!rules.HistoryOff && image.size() <= kMaxHistoryImage)
      history.fn = [&image] { (void)localClient().ReportClipImage(image); };
  } else {
    text = std::move(in);
    if (text.ends_with('\n')) text.pop_back();
    if (text.ends_with('\r')) text.pop_back();
    if (clipfilter::trimSpace(text).empty())
      return base::fail(base::Error("nothing to copy: what was piped in is empty"));
    if (text.size() > kMaxClipText) return base::failf("too long: text up to {} KB is shared", kMaxClipText / 1024);
    if (auto v = rules.Allows(text); !v.ok)
      return base::fail(
          base::Error("not sent: " + clipfilter::SkipMessage(v.reason, clipfilter::KindOf(text), kClipPlace, rules)));
    if (!rules.HistoryOff) history.fn = [&text] { (void)localClient().ReportClip(text); };
  }

  auto results = sendTo(sh, text, image, at, image.empty() ? kTextTimeout : kImageTimeout);
  auto took = tellRefusals(results);
  if (!took.empty()) {
    writeErr(fmt::format("Copied to {}.\n", fmt::join(took, ", ")));
    return {};
  }
  if (!results.empty()) return base::fail(base::Error("no computer took it"));
  return base::fail(base::Error(
      "none of your other computers is online to take it (copies only go between your own computers)"));
}

base::Status clipPaste(const Args& args) {
  base::FlagSet fs("paste");
  bool& wait = fs.boolFlag("wait", false, "wait for the next copy instead of printing the latest");
  fs.setUsage([](const base::FlagSet& f) {
    f.write(fmt::format(
        "usage: {0} clipboard paste [--wait]\n\nPrints the latest copy from your other computers (kept for an "
        "hour).\n  {0} clipboard paste > config.yml   saves it to a file\n\n",
        client::programName));
    f.write(f.defaults());
  });
  parseFlags(fs, args, true);
  if (!fs.args().empty()) {
    fs.printUsage();
    exitNow(2);
    return {};
  }
  VASSIGN(auto copy, localClient().ClipInbox(0, std::chrono::seconds(0)));
  if (wait) {
    uint64_t after = copy ? copy->seq : 0;
    if (errIsConsole()) writeErr("Waiting for a copy from your other computers. Ctrl+C stops.\n");
    do {
      VASSIGN(copy, localClient().ClipInbox(after, kPasteWait));
    } while (!copy);
  }
  if (!copy)
    return base::failf(
        "nothing copied in the last hour: copy something on another of your computers, then run this again (or `{} "
        "clipboard paste --wait`)",
        client::programName);
  if (!copy->image.empty()) {
    if (outIsTerminal())
      return base::failf("the latest copy (from {}) is an image: save it with `{} clipboard paste > image.png`",
                         copy->from, client::programName);
    writeOut(copy->image);
    return {};
  }
  if (!outIsTerminal()) {
    writeOut(copy->text);
    return {};
  }
  std::string shown = printable(copy->text);
  if (!shown.ends_with('\n')) shown += '\n';
  writeOut(shown);
  return {};
}

}  // namespace

std::function<bool()> inIsConsole = [] {
  struct stat st {};
  return ::fstat(0, &st) == 0 && S_ISCHR(st.st_mode);
};
std::function<bool()> outIsTerminal = [] { return ::isatty(1) == 1; };
std::function<base::Result<std::string>(size_t)> readInput = [](size_t most) -> base::Result<std::string> {
  std::string in;
  char buf[64 << 10];
  while (in.size() < most) {
    ssize_t n = ::read(0, buf, std::min(sizeof buf, most - in.size()));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read standard input", errno));
    }
    in.append(buf, size_t(n));
  }
  return in;
};

std::string printable(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    auto r = base::detail::decodeUtf8(text.substr(i));
    char32_t c = r.valid ? r.rune : 0xFFFD;
    // Bidirectional embeddings, overrides and isolates would make the text
    // read other than it is.
    bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    bool ok = c == '\n' || c == '\t' || (c >= 32 && c != 127 && !(c >= 128 && c <= 159) && !bidi && r.valid);
    if (ok) {
      out.append(text.substr(i, r.size));
    } else {
      out += '?';
    }
    i += r.size;
  }
  return out;
}

base::Status clipboardCmd(const Args& args) {
  if (!args.empty() && args[0] == "copy") return clipCopy(Args(args.begin() + 1, args.end()));
  if (!args.empty() && args[0] == "paste") return clipPaste(Args(args.begin() + 1, args.end()));
  base::FlagSet fs("clipboard");
  bool& install = fs.boolFlag("install", false, "start it with every desktop session (adds an autostart entry), then run");
  bool& sendOnly = fs.boolFlag("send-only", false, "send what's copied here to your other computers, but don't paste theirs here");
  bool& pasteOnly = fs.boolFlag("paste-only", false, "paste what's copied on your other computers here, but keep copies made here");
  fs.setUsage([](const base::FlagSet& f) { f.write(withProgramName(kClipboardUsage)); });
  parseFlags(fs, args);
  if (sendOnly && pasteOnly) return base::fail(usageError("choose --send-only or --paste-only, not both"));
  loopOptions o{sendOnly, pasteOnly};
  if (install) {
    VASSIGN(std::string entry, installAutostart(o));
    writeErr(fmt::format("Added {}: your desktop sessions share the clipboard from now on.\n", entry));
  }
  return clipboardLoop(o);
}

}  // namespace vintrel::cli
