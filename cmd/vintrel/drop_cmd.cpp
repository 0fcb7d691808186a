// "drop": sends files straight to another of the owner's devices over the
// tunnel, with a progress line on the console.
#include "cmd/vintrel/share.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "drop/drop.h"

namespace vintrel::cli {

namespace {

constexpr char kDropFolder[] = "Velmora Drops";
constexpr auto kElapsedStep = std::chrono::milliseconds(100);
constexpr char kLinux[] = "linux";
constexpr char kNoLinuxReceiver[] =
    "nothing answers on port 41115 there: update its Velmora service to take files, or check that it's connected";

std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string withoutDot(std::string s) {
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

base::Result<daemon::PeerView> findPeer(const std::string& device, const daemon::Snapshot& snap) {
  std::string key = lowerASCII(withoutDot(std::string(base::trimSpace(device))));
  if (!snap.self || snap.self->user.empty())
    return base::fail(base::Error("this machine has no owner: files and wakes go between one person's own devices"));
  std::vector<std::string> names;
  for (const auto& p : snap.peers) {
    if (p.user.empty() || p.user != snap.self->user) continue;
    names.push_back(p.name);
    if (lowerASCII(p.name) == key || p.ipv4 == key || lowerASCII(withoutDot(p.fqdn)) == key) return p;
  }
  if (!names.empty())
    return base::failf("you have no device called {}; yours are: {}", base::quote(device), fmt::join(names, ", "));
  return base::fail(base::Error("you have no other devices in this workspace yet"));
}

std::string sizeText(int64_t n) { return drop::sizeText(n); }

base::Status dropCmd(const Args& args) {
  if (args.size() < 2 || args[0] == "-h" || args[0] == "--help")
    return base::fail(usageError(fmt::format(
        "usage: {} drop <file>... <device>\n\nSends files to another of your devices, straight over the tunnel. They "
        "land in Downloads on\nWindows and macOS, in ~/{} on Linux, and in the app on phones",
        client::programName, kDropFolder)));
  const std::string& device = args.back();
  std::vector<std::string> files(args.begin(), args.end() - 1);

  VASSIGN(daemon::Snapshot snap, localClient().Status());
  if (snap.backendState != daemon::kRunning) return base::failf("not connected: run `{} up` first", client::programName);
  if (std::find(snap.features.begin(), snap.features.end(), "file-drops-off") != snap.features.end())
    return base::fail(base::Error("file drops are off in your workspace (Settings → Devices in the dashboard)"));
  VASSIGN(daemon::PeerView peer, findPeer(device, snap));
  if (!peer.online)
    return base::failf("{0} is offline. Wake it with `{1} wake {0}`, or try again when it's on", peer.name,
                       client::programName);

  std::vector<int64_t> sizes;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) < 0) return base::fail(base::sysError("stat " + f, errno));
    if (S_ISDIR(st.st_mode)) return base::failf("{} is a folder: send the files in it, or zip it first", f);
    sizes.push_back(int64_t(st.st_size));
  }

  base::Context ctx = interruptContext();
  const bool console = errIsConsole();
  for (size_t i = 0; i < files.size(); i++) {
    const std::string& path = files[i];
    auto start = std::chrono::steady_clock::now();
    drop::Progress progress = [&](uint64_t sent, uint64_t total) {
      if (!console || total == 0) return;
      writeErr(fmt::format("\r{}: {}% of {}", path, sent * 100 / total, sizeText(int64_t(total))));
    };
    drop::Receipt receipt;
    auto r = drop::SendVia(ctx, nullptr, peer.ipv4, path, "", progress, &receipt);
    if (console) writeErr("\r\x1b[K");
    // On Linux the service takes drops, not the app.
    if (!r && r.error().is(drop::ErrNotListening) && peer.os == kLinux)
      r = base::fail(r.error().withMessage(kNoLinuxReceiver));
    if (!r) return base::fail(std::move(r).error().wrap(fmt::format("{} to {}", path, peer.name)));
    auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    took = (took + kElapsedStep / 2) / kElapsedStep * kElapsedStep;
    writeErr(fmt::format("Sent {} to {} ({} in {}).\n", path, peer.name, sizeText(sizes[i]),
                         base::formatDuration(took)));
    // Not in a user's folder: say where it is.
    if (receipt.forAdmins)
      writeErr(fmt::format("Nobody is signed in at {}, so it's kept there for its admins (the group vintrel): {}\n",
                           peer.name, receipt.savedAs));
  }
  return {};
}

}  // namespace vintrel::cli
