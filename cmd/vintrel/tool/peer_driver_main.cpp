// Test tooling (not shipped): what the desktop app serves on TCP 41115 of
// the mesh address, for the end-to-end tests of `vintrel drop` and
// `vintrel clipboard copy` on machines without the app. It hosts the
// file-drop receiver and takes clipboard copies, admitting only online
// machines of this machine's user as the node service reports them, and
// prints one JSON line per file saved or copy taken.
//
//   vintrel-peer-test --listen <mesh address> --dir <receive folder>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/codec.h"
#include "base/flags.h"
#include "base/json.h"
#include "clipfilter/clipfilter.h"
#include "daemon/local_client.h"
#include "drop/drop.h"
#include "http/server.h"

using namespace vintrel;
namespace json = base::json;

namespace {

constexpr size_t kMaxClipBody = 14046548;
constexpr size_t kMaxClipText = 65536;
constexpr size_t kMaxImage = size_t(10) << 20;

std::mutex outMu;
void emit(const json::Value& v) {
  std::lock_guard l(outMu);
  std::string line = json::compact(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

bool has(const daemon::Snapshot& s, const std::string& f) {
  return std::find(s.features.begin(), s.features.end(), f) != s.features.end();
}

// The online peer of this machine's user at ip, with the snapshot.
std::optional<daemon::PeerView> ownPeer(const daemon::Snapshot& s, const std::string& ip) {
  if (!s.self || s.self->user.empty()) return std::nullopt;
  for (const auto& p : s.peers)
    if (p.online && p.ipv4 == ip && p.user == s.self->user) return p;
  return std::nullopt;
}

void text(http::ServerResponse& res, int status, const std::string& t) { res.text(status, t + "\n"); }

void receiveClip(http::ServerRequest& req, http::ServerResponse& res) {
  auto snap = daemon::LocalClient().Status();
  if (!snap) return text(res, 403, "your workspace's access rules don't share copies from that computer with this one");
  auto from = ownPeer(*snap, req.remote.ip);
  if (!from) return text(res, 403, "only your own machines share a clipboard");
  if (has(*snap, "clip-rules") && !has(*snap, "clip-from:" + req.remote.ip))
    return text(res, 403, "your workspace's access rules don't share copies from that computer with this one");
  if (has(*snap, "shared-clipboard-off")) return text(res, 403, "the shared clipboard is off here");
  auto msg = json::parse(req.body);
  if (req.body.size() > kMaxClipBody || !msg || !msg->is_object()) return text(res, 400, "need some text or an image");
  std::string t = json::stringOr(*msg, "text");
  std::string img = json::stringOr(*msg, "image");
  clipfilter::Rules rules = clipfilter::FromFeatures(snap->features);
  json::Value out = json::Value::object();
  if (!img.empty()) {
    auto png = base::base64Decode(img);
    if (!png || png->size() < 8 || std::string(png->begin(), png->begin() + 8) != "\x89PNG\r\n\x1a\n")
      return text(res, 400, "need a PNG image");
    if (rules.NoImages) return text(res, 403, "your workspace doesn't share this image: kind not shared");
    if (png->size() > kMaxImage) return text(res, 403, "your workspace doesn't share this image: too big");
    out["image"] = png->size();
  } else {
    if (t.empty() || t.size() > kMaxClipText) return text(res, 400, "need some text or an image");
    if (auto v = rules.Allows(t); !v.ok)
      return text(res, 403, "your workspace doesn't share this copy: " + std::string(v.reason));
    out["clip"] = t;
  }
  out["from"] = from->name;
  out["at"] = json::intOr(*msg, "at");
  emit(out);
  res.status = 204;
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked before any thread starts, so only sigwait below takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  base::FlagSet fs("vintrel-peer-test");
  std::string& listen = fs.stringFlag("listen", "", "the mesh address to serve on (port 41115)");
  std::string& dir = fs.stringFlag("dir", "", "where received files go");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (fs.parse(args) != base::ParseOutcome::ok || listen.empty() || dir.empty()) return 2;

  drop::Receiver rx;
  rx.Allow = [](const std::string& ip) {
    auto snap = daemon::LocalClient().Status();
    std::optional<daemon::PeerView> p;
    if (snap) p = ownPeer(*snap, ip);
    if (!p) return drop::Admission{"", false, "only your own devices can send files to this computer"};
    if (has(*snap, "file-drops-off")) return drop::Admission{"", false, "your workspace has turned sending files off"};
    return drop::Admission{p->name, true, ""};
  };
  rx.Dir = [&dir]() -> base::Result<std::string> { return dir; };
  rx.Saved = [](const std::string& path, const std::string& from, uint64_t size) {
    emit(json::Value{{"saved", path}, {"from", from}, {"size", size}});
    // Reported to the service in the background, as the app does.
    std::string name = path.substr(path.rfind('/') + 1);
    std::thread([from, name, size] {
      json::Value body{{"from", from}, {"name", name}, {"size", size}};
      (void)daemon::LocalClient().send(daemon::kCallTimeout, "", "POST", "/localapi/v0/drops", body, nullptr);
    }).detach();
  };

  http::Router router;
  router.handle("POST", std::string(drop::kPath), [&rx](http::ServerRequest& q, http::ServerResponse& r) { rx.ServeHTTP(q, r); });
  router.handle("POST", "/clip/v0", receiveClip);
  http::ServerOptions o;
  o.streamBody = drop::Streams;
  o.maxBodyBytes = kMaxClipBody;
  o.headerTimeout = std::chrono::seconds(10);
  http::Server server(router.handler(), o);
  std::string host = listen.find(':') != std::string::npos ? "[" + listen + "]" : listen;
  auto port = server.listen(host + ":" + std::to_string(drop::kPort));
  if (!port) {
    std::fprintf(stderr, "listen: %s\n", port.error().message().c_str());
    return 1;
  }
  emit(json::Value{{"listening", host + ":" + std::to_string(*port)}});

  int sig = 0;
  sigwait(&set, &sig);
  server.stop(std::chrono::seconds(1));
  return 0;
}
