// The desktop app's host: the log, the clock, the local API client, the
// window, the status the watcher reads and hands to each feature, and the
// table of bound methods the features register. Each feature (routing,
// clipboard, drops, approver, remote host, agents, remote home, account,
// window) is a class of its own that registers with the host when it is made.
#pragma once

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "approver/approver.h"
#include "approver/webauthn.h"
#include "base/tasks.h"
#include "desktop/bindings.h"
#include "drop/drop.h"
#include "desktop/local_client.h"
#include "desktop/notify.h"
#include "desktop/remote_settings.h"
#include "desktop/shell.h"
#include "desktop/snapshot.h"
#include "desktop/store.h"

namespace vintrel::desktop {

using namespace std::chrono_literals;

inline constexpr auto kWatchPeriod = 1500ms;
// The app's tasks (bound calls, notifications, followers) running at once
// at most; features with work that can come in floods keep their own
// bounded workers (base::Workers).
inline constexpr size_t kAppTasks = 64;
// Focus keeps the window above the others this long.
inline constexpr auto kFocusAbove = 400ms;
inline constexpr int kMeshPort = 41115;
// The longest wait of one read of one of the service's inboxes (copies,
// dropped files), and the pause after a read that failed.
inline constexpr auto kClipInboxWait = 45s;
inline constexpr auto kClipInboxRetry = 5s;

// The window sizes of the app's modes: size, then minimum size.
inline constexpr int kAppWidth = 400, kAppHeight = 640, kAppMinWidth = 360, kAppMinHeight = 480;
inline constexpr int kViewerWidth = 1280, kViewerHeight = 800, kViewerMinWidth = 640, kViewerMinHeight = 420;
inline constexpr int kRemoteHomeWidth = 980, kRemoteHomeHeight = 680, kRemoteHomeMinWidth = 720,
                     kRemoteHomeMinHeight = 560;

// The running remote-desktop host, as the app's watcher and bound methods
// see it.
class RemoteHost {
 public:
  virtual ~RemoteHost() = default;
  // "ip:41115", an IPv6 address in brackets.
  virtual std::string addr() const = 0;
  virtual bool self() const = 0;
  virtual void close() = 0;
  virtual void decide(const std::string& id, bool allow) = 0;
  virtual void stop() = 0;
  virtual std::string browserURL() = 0;
  // The local capture address, to which "&id=" and a session id are added.
  virtual std::string captureURL() = 0;
  // The main window asks for stream 0 of session id (on this system a
  // capture helper takes it, as it takes every other screen).
  virtual void captureMain(const std::string& /*id*/) {}
  // The running session's "remote:start" payload and the waiting request's
  // "remote:request" payload (JSON text), empty when there is none.
  virtual std::string running() { return ""; }
  virtual std::string waiting() { return ""; }
};

// Settings of the build and the platform hooks the entry wires.
struct AppOptions {
  std::string dashboardURL;
  base::Clock* clock = nullptr;  // nullptr: the system clock
  // Opens an address in the user's browser.
  std::function<base::Status(const std::string& url)> openBrowser;
  // Starts the remote-desktop host on the mesh address; unset while the
  // host is not built.
  std::function<base::Result<std::shared_ptr<RemoteHost>>(const std::string& ipv4, bool self)> startRemoteHost;
  std::shared_ptr<Notifier> notifier;
  StoreEdition store;
  // Reads VELMORA_BETA; tests replace it.
  std::function<std::string()> betaFeatures;
  base::Logger log;
  // Where the local API is (tests point it at their own server).
  std::string apiBase = localapi::kBaseURL;
  std::string tokenPath = localapi::kTokenPath;
  // The relying party of approver keys (its host).
  std::string approvalsHost = approver::kDefaultApprovalsHost;
  // The app's folder of remote.json, sessions.json and approver.json;
  // unset: from the environment (remoteFilesDir).
  std::optional<std::string> remoteDir;
  // VELMORA_CLIP_SIM; unset: from the environment.
  std::optional<std::string> clipSim;
  // Whether this program is the installed copy, where the simulator never
  // runs; unset: whether it lies in the install folder.
  std::function<bool()> installedCopy;
  // Where a mesh address's peer routes are (clipboard copies); unset:
  // hostAddr. Tests point it at their own server.
  std::function<std::string(const std::string& ipv4)> peerAddr;
  // How file drops connect; unset: TCP 41115 of the mesh address.
  drop::Dialer dropDial;
  // Shows a file in the file manager; unset: org.freedesktop.FileManager1.
  std::function<base::Status(const std::string& path)> reveal;
  // Opens a folder with the user's default handler where no file manager
  // shows files selected; unset: GIO's default for the folder's URI.
  std::function<base::Status(const std::string& folder)> openFolder;
};

// One feature of the app. Its constructor registers its bound methods
// with the host (App::bind); the host calls start once the window exists
// and sync on every pass of its watcher, in the order the features were
// added.
class Feature {
 public:
  virtual ~Feature() = default;
  virtual void start() {}
  // The status the pass read; none while the service can't be read.
  virtual void sync(const std::optional<Snapshot>& /*snap*/) {}
  // The app is shutting down (its context has ended): the feature's own
  // background work ends before the app's tasks are waited for.
  virtual void stop() {}
};

// Lock order of the app. Every bound call runs on a thread of its own, the
// watcher on another, the window's callbacks on the main thread, so these
// locks are taken from many threads at once:
//
//   App::mu_                      the status: setup_, snap_, knownPeers_
//   RemoteHostFeature::mu_        the running remote-desktop host
//   ClipboardFeature::clip_.mu    the last copy known here and its notices
//   ClipboardFeature::listenMu_   the clipboard inbox's follower
//   DropsFeature::mu_             the sends in flight, the drops' follower
//   DropsFeature::notifyMu_       received files and their notifications
//   AgentsFeature::seenMu_        the agent requests already told of
//   ApproverFeature::mu_          approver.json and each use of the key
//
// Each is a leaf: none is held while another of these is taken, nor across
// a call into the window (Shell), another feature, or a host service that
// locks (snapshot, hasFeature, peerByAddr, myMachines, notify). What a
// caller needs of the status is copied out first (snapshot() hands out the
// immutable record). The clock may be read under any of them. Two are held
// across more:
// - ApproverFeature::mu_ across calls to the service (the local API), so
//   the file and the key the service holds change together;
// - ClipboardFeature::listenMu_ and DropsFeature::mu_ while a follower's
//   task is started (base::TaskGroup's own lock) or a context is ended.
// RemoteFiles' own lock (remote_settings.h) and the notifier's first use
// (notifyInit_) are taken under none of them.
class App {
 public:
  explicit App(AppOptions opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once the window exists: keeps the shell, reads the setup need
  // and starts the watcher and the features.
  void startup(Shell* shell);
  // Ends the app's context (and with it every call in flight and the
  // background tasks) and waits for the tasks. Called when the window
  // closes; the bound methods must not be called after it.
  void shutdown();
  // Runs fn on a task of its own that shutdown waits for; false (fn not
  // run) once the app is shutting down, with kAppTasks running, or when no
  // thread can start.
  bool runTask(std::function<void()> fn);
  bool closing() { return tasks_.closed(); }
  // Ends with the app.
  const base::Context& ctx() const { return life_.first; }

  // -- the host's own bound methods --------------------------------------
  desktop::State State();
  base::Status Setup();

  // -- the table of bound methods ----------------------------------------
  // Adds a bound method; features call it while they are made.
  void bind(Bound b);
  const std::vector<Bound>& bound() const { return bound_; }
  const Bound* findBound(std::string_view name) const;

  // -- services for the features -----------------------------------------
  const AppOptions& options() const { return opts_; }
  const base::Logger& logf() const { return log_; }
  base::Clock& clock() { return clock_; }
  Shell& shell();
  void emit(std::string_view event, const base::json::Value& payload);
  void show();
  const localClient& lc() const { return lc_; }
  RemoteFiles& remoteFiles() { return remoteFiles_; }
  // The status of the last read; null before the first.
  std::shared_ptr<const Snapshot> snapshot();
  bool hasFeature(std::string_view name);
  std::optional<Peer> peerByAddr(std::string_view hostPort);
  // The online machines of this machine's user, this one left out.
  std::vector<Peer> myMachines();
  // Opens an address in the user's browser, off the caller's thread.
  void openInBrowser(const std::string& url);
  static bool processAlive(int pid);
  // Shows a desktop notification when notifications can be used.
  void notify(const std::string& title, const std::string& body);
  bool initNotify();
  Notifier* notifier() { return opts_.notifier.get(); }
  int64_t nowMs();

  // The feature of type F (the app makes every feature once).
  template <class F>
  F& feature() {
    for (auto& f : features_)
      if (auto* p = dynamic_cast<F*>(f.get())) return *p;
    std::abort();
  }

  // One pass of the watcher (the watcher's own loop calls it every 1.5 s).
  void watchPass();

 private:
  template <class F>
  void add() {
    features_.push_back(std::make_unique<F>(*this));
  }
  void watch(const base::Context& ctx);

  AppOptions opts_;
  base::Logger log_;
  base::Clock& clock_;
  std::pair<base::Context, base::CancelFn> life_ = base::withCancel(base::Context::background());
  Shell* shell_ = nullptr;
  localClient lc_;
  RemoteFiles remoteFiles_;

  std::once_flag notifyInit_;
  std::atomic<bool> notifyOK_{false};

  std::mutex mu_;  // guards setup_, snap_ and knownPeers_
  std::string setup_;
  std::shared_ptr<const Snapshot> snap_;
  // The peers of the last snapshot that listed any, for while the tunnel
  // is down and the service lists none.
  std::vector<Peer> knownPeers_;

  // Filled while the features are made, read-only after.
  std::vector<Bound> bound_;
  std::map<std::string, size_t, std::less<>> byName_;
  std::vector<std::unique_ptr<Feature>> features_;

  std::string lastEmitted_;  // the watcher's last "state" bytes (watcher only)
  bool emitted_ = false;
  base::TaskGroup tasks_{kAppTasks};
  std::jthread watcher_;
};

// VELMORA_BETA's comma-separated names added to features (trimmed, once each).
void addBetaFeatures(std::vector<std::string>& features, std::string_view beta);
// The host address for a mesh address: "ip:41115", an IPv6 one in brackets.
std::string hostAddr(const std::string& ipv4);
// The sentence shown for a failed sign-in start: which server could not be
// reached and what to do; other failures as the service words them.
std::string signInFailure(const std::string& message, const std::string& serverUrl);
// While the tunnel is down the service lists no peers: the ones known from
// before are shown, none of them online or reached. Returns the peers to
// remember from this snapshot (emptied on sign-out).
void keepKnownPeers(Snapshot& s, std::vector<Peer>& known, base::SysTime now);

}  // namespace vintrel::desktop
