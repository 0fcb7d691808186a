// File drops from the app to the owner's other machines, and the service's
// device actions: wake a machine, the firmware's boot entries, restart.
// Files the other machines drop here are the service's: it saves them in
// "~/Velmora Drops" as the user, and the app follows what it saved for this
// user, tells the page and shows the notification (the service shows it
// itself only when no app takes the file in time).
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/drops.h"
#include "desktop/inbox_follower.h"
#include "drop/drop.h"
#include "localapi/routes.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

namespace {

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Value progress(const Peer& to, std::string_view state, const std::string& name, size_t file, size_t files,
               uint64_t sent, uint64_t total, const std::string& error = "") {
  Value v = Value::object();
  v["ip"] = to.ipv4;
  v["device"] = to.name;
  v["state"] = state;
  if (!name.empty()) v["name"] = name;
  v["file"] = file;
  v["files"] = files;
  v["sent"] = sent;
  v["total"] = total;
  if (!error.empty()) v["error"] = error;
  return v;
}

}  // namespace

DropsFeature::DropsFeature(App& app)
    : app_(app), inboxLc_(kClipInboxWait + kCallTimeout, app.ctx(), app.options().apiBase, app.options().tokenPath) {
  app.bind(bindMethod("ShowFile", this, &DropsFeature::ShowFile));
  app.bind(bindMethod("PickFiles", this, &DropsFeature::PickFiles));
  app.bind(bindMethod("SendFiles", this, &DropsFeature::SendFiles));
  app.bind(bindMethod("CancelSend", this, &DropsFeature::CancelSend));
  app.bind(bindMethod("Wake", this, &DropsFeature::Wake));
  app.bind(bindMethod("BootEntries", this, &DropsFeature::BootEntries));
  app.bind(bindMethod("Restart", this, &DropsFeature::Restart));
  // Clicks arrive on the window's thread; showing the file waits on the
  // file manager, so it runs on a task.
  if (auto* n = app.notifier())
    n->onClick = [this](const std::string& id, const Value& data) {
      app_.runTask([this, id, data] { notificationClicked(id, data); });
    };
}

base::Result<std::vector<std::string>> DropsFeature::PickFiles(const std::string& machine) {
  return app_.shell().pickFiles("Send files to " + machine);
}

base::Status DropsFeature::SendFiles(const std::string& ipv4, const std::vector<std::string>& paths) {
  if (paths.empty()) return {};
  std::optional<Peer> target;
  for (auto& p : app_.myMachines())
    if (p.ipv4 == ipv4) {
      target = p;
      break;
    }
  if (!target) return base::failf("files go to your own devices while they're online");
  if (app_.hasFeature("file-drops-off")) return base::failf("your workspace has turned sending files off");
  auto [c, cancel] = base::withCancel(app_.ctx());
  {
    std::lock_guard l(mu_);
    if (sending_.contains(ipv4)) {
      cancel();
      return base::failf("already sending files to {}: wait for them, or cancel", target->name);
    }
    sending_[ipv4] = cancel;
  }
  bool started = app_.runTask([this, c = c, cancel = cancel, to = *target, paths] {
    Value end = sendFiles(c, to, paths);
    // The machine is free before the page hears of the end, so that it may
    // send there again at once.
    {
      std::lock_guard l(mu_);
      sending_.erase(to.ipv4);
    }
    app_.emit("drop:progress", end);
    cancel();
  });
  if (!started) {
    {
      std::lock_guard l(mu_);
      sending_.erase(ipv4);
    }
    cancel();
    return base::failf("the app is busy with other work; try sending the files again in a moment");
  }
  return {};
}

Value DropsFeature::sendFiles(const base::Context& c, const Peer& to, const std::vector<std::string>& paths) {
  size_t n = paths.size();
  uint64_t sum = 0;
  for (size_t k = 1; k <= n; k++) {
    const std::string& path = paths[k - 1];
    std::string name = baseName(path);
    struct stat st{};
    uint64_t size = ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
    app_.emit("drop:progress", progress(to, "sending", name, k, n, 0, size));
    auto r = drop::SendVia(c, app_.options().dropDial, to.ipv4, path, "", [&](uint64_t sent, uint64_t total) {
      app_.emit("drop:progress", progress(to, "sending", name, k, n, sent, total));
    });
    if (c.done()) return progress(to, "canceled", name, k, n, 0, 0);
    sum += size;
    if (!r) return progress(to, "failed", name, k, n, 0, 0, r.error().message());
  }
  return progress(to, "done", "", n, n, sum, sum);
}

base::Status DropsFeature::CancelSend(const std::string& ipv4) {
  base::CancelFn cancel;
  {
    std::lock_guard l(mu_);
    if (auto it = sending_.find(ipv4); it != sending_.end()) cancel = it->second;
  }
  if (cancel) cancel();
  return {};
}

base::Result<std::string> DropsFeature::downloadsDir() {
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return base::failf("can't tell where your home folder is: HOME isn't set");
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return (h == "/" ? "" : h) + "/" + kDropFolder;
}

base::Status DropsFeature::ShowFile(const std::string& path) {
  // Only a file the service saved here: the page can't open anything else.
  auto file = std::filesystem::path(path).lexically_normal();
  bool told;
  {
    std::lock_guard l(notifyMu_);
    told = receivedFiles_.contains(file.string());
  }
  auto dir = downloadsDir();
  if (!told && (!dir || file.parent_path() != std::filesystem::path(*dir).lexically_normal())) return {};
  if (auto r = revealFile(file.string()); !r) {
    app_.logf()("show file: {}", r.error());
    return r;
  }
  return {};
}

void DropsFeature::sync(const std::optional<Snapshot>& snap) {
  // Files come only from the owner's machines: a machine with an owner.
  bool want = snap && snap->backendState == "Running" && snap->self && !snap->self->user.empty();
  std::lock_guard l(mu_);
  if (!want) {
    if (dropsStop_) dropsStop_();
    dropsStop_ = base::CancelFn();
    return;
  }
  if (dropsStop_) return;
  auto [c, cancel] = base::withCancel(app_.ctx());
  if (!app_.runTask([this, c = c] { followDropInbox(c); })) return;
  dropsStop_ = cancel;
}

void DropsFeature::followDropInbox(const base::Context& c) {
  // Files saved before the first answer are the service's to tell of.
  followInbox(
      c, app_.clock(), kClipInboxWait, kClipInboxRetry, app_.logf(), "file drops",
      [this](std::optional<uint64_t> after, std::chrono::seconds wait) { return inboxLc_.dropInbox(after, wait); },
      [this](const DropInbox& r, uint64_t after, bool handOn) {
        if (handOn)
          for (const auto& d : r.drops) dropReceived(d);
        return std::max(after, r.last);
      });
}

void DropsFeature::dropReceived(const ReceivedDrop& d) {
  std::string path = std::filesystem::path(d.path).lexically_normal().string();
  {
    std::lock_guard l(notifyMu_);
    if (receivedFiles_.size() >= kMaxNotifyFiles) receivedFiles_.clear();
    receivedFiles_.insert(path);
  }
  Value v = Value::object();
  v["name"] = d.name;
  v["from"] = d.from;
  v["path"] = d.path;
  v["size"] = d.size;
  app_.emit("drop:received", v);
  if (d.notified) return;
  std::string folder = baseName(std::filesystem::path(path).parent_path().string());
  app_.runTask([this, title = d.name + " from " + d.from, body = "Saved in " + folder, path] {
    notifyFile(title, body, path);
  });
}

void DropsFeature::notifyFile(const std::string& title, const std::string& body, const std::string& path) {
  if (!app_.initNotify()) return;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(app_.clock().now().time_since_epoch()).count();
  std::string id = fmt::format("drop-{}", ns);
  {
    std::lock_guard l(notifyMu_);
    if (notifyFiles_.size() > kMaxNotifyFiles) notifyFiles_.clear();
    notifyFiles_[id] = path;
  }
  Value data = Value::object();
  data["path"] = path;
  if (auto r = app_.options().notifier->send(id, title, body, data); !r) app_.logf()("notification: {}", r.error());
}

void DropsFeature::notificationClicked(const std::string& id, const Value& data) {
  std::string path;
  {
    std::lock_guard l(notifyMu_);
    if (auto it = notifyFiles_.find(id); it != notifyFiles_.end()) path = it->second;
  }
  if (path.empty()) path = json::stringOr(data, "path");
  if (path.empty()) return;
  if (auto r = revealFile(path); !r) app_.logf()("show file: {}", r.error());
}

base::Result<std::vector<std::string>> DropsFeature::Wake(const std::string& ipv4) {
  Value body = Value::object();
  body["machine"] = ipv4;
  Value v;
  VTRY(oldService(app_.lc().doRequest(localapi::kWake, body, &v)));
  std::vector<std::string> out;
  if (const Value* via = json::getArray(v, "via"))
    for (const auto& e : *via) out.push_back(json::stringOr(e, "machine"));
  return out;
}

base::Result<std::vector<BootEntry>> DropsFeature::BootEntries() {
  auto r = app_.lc().bootEntries();
  if (!r) return base::fail(oldService(base::fail(r.error())).error());
  return r;
}

base::Status DropsFeature::Restart(const std::string& entry) { return oldService(app_.lc().restart(entry)); }

}  // namespace vintrel::desktop
