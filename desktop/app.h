// The one object of the desktop app: the page's bound methods, the state
// watcher, and the small services the app's other parts use.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "clipfilter/clipfilter.h"
#include "desktop/local_client.h"
#include "drop/drop.h"
#include "desktop/notify.h"
#include "desktop/remote_settings.h"
#include "desktop/routing.h"
#include "desktop/shell.h"
#include "desktop/snapshot.h"
#include "desktop/store.h"

namespace vintrel::http {
class Client;
class Server;
}  // namespace vintrel::http

namespace vintrel::desktop {

using namespace std::chrono_literals;

inline constexpr auto kWatchPeriod = 1500ms;
// Focus keeps the window above the others this long.
inline constexpr auto kFocusAbove = 400ms;
inline constexpr int kMeshPort = 41115;
// The longest wait of one read of the service's clipboard inbox, and the
// pause after a read that failed.
inline constexpr auto kClipInboxWait = 45s;
inline constexpr auto kClipInboxRetry = 5s;

// The window sizes of the app's modes: size, then minimum size.
inline constexpr int kAppWidth = 400, kAppHeight = 640, kAppMinWidth = 360, kAppMinHeight = 480;
inline constexpr int kViewerWidth = 1280, kViewerHeight = 800, kViewerMinWidth = 640, kViewerMinHeight = 420;
inline constexpr int kRemoteHomeWidth = 980, kRemoteHomeHeight = 680, kRemoteHomeMinWidth = 720,
                     kRemoteHomeMinHeight = 560;

// Connecting by remote id: tries of the status, the pause between them, one
// status call's limit and the limit of the whole wait.
inline constexpr int kConnectIDTries = 30;
inline constexpr auto kConnectIDPause = 500ms;
inline constexpr auto kConnectIDStatusTimeout = 5s;
inline constexpr auto kConnectIDWait = 20s;

// The shared clipboard: limits of a copy, sending time limits, how often a
// skip notice of one kind shows, the simulator's two loopback addresses.
inline constexpr size_t kClipMaxText = 65536;
inline constexpr size_t kClipMaxImage = size_t(10) << 20;
inline constexpr size_t kClipMaxHistoryImage = size_t(2) << 20;
inline constexpr size_t kClipMaxBody = 14046548;
// A received picture is refused above this many pixels a side or in all,
// before anything decodes it.
inline constexpr uint32_t kClipMaxSide = 16384;
inline constexpr uint64_t kClipMaxPixels = uint64_t(64) << 20;
inline constexpr auto kClipTextTimeout = 4s;
inline constexpr auto kClipImageTimeout = 30s;
inline constexpr auto kClipNoticeEvery = 60s;
inline constexpr char kClipSimListen[] = "127.0.0.1:41117";
inline constexpr char kClipSimTarget[] = "127.0.0.1:41116";
inline constexpr char kClipSimVar[] = "VELMORA_CLIP_SIM";
// This machine in the app's sentences.
inline constexpr char kPlaceWord[] = "computer";

// Where the service saves the files the owner's other machines drop here,
// under the user's home.
inline constexpr char kDropFolder[] = "Velmora Drops";
// The received-file notifications remembered for their clicks.
inline constexpr size_t kMaxNotifyFiles = 100;

// A copy's answer: the status and its text (204 and none when taken).
struct clipAnswer {
  int status = 204;
  std::string text;
};

// The width and height of a PNG picture from its header; none when the
// bytes don't begin like one.
std::optional<std::pair<uint32_t, uint32_t>> pngSize(std::string_view png);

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

// "approver.json": which key of the service is this user's approver key.
struct approverConfig {
  std::string format;
  base::Bytes credentialId;  // omitted when empty
  std::string tag;           // never written by this program
  base::Bytes publicKey;     // the 65-byte P-256 point

  base::json::Value toJSON() const;
};

// What the approver methods tell the page.
struct approverState {
  bool available = false;
  std::string why;
  bool set = false;
  bool confirmed = false;
  std::string activeAt;
  std::string fingerprint;
  bool mismatch = false;
  bool deviceOnly = false;

  base::json::Value toJSON() const;
};

// The longest a use of the approver key may wait for the person.
inline constexpr auto kApproverTimeout = 150s;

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
  std::string apiBase = kBaseAddress;
  std::string tokenPath = kTokenPath;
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

class App {
 public:
  explicit App(AppOptions opts);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Called once the window exists: keeps the shell, reads the setup need
  // and starts the background tasks.
  void startup(Shell* shell);
  // Ends the app's context (and with it every call in flight and the
  // background tasks) and waits for the tasks. Called when the window
  // closes; the bound methods must not be called after it.
  void shutdown();
  // Runs fn on a task of its own that shutdown waits for; false once the
  // app is shutting down.
  bool runTask(std::function<void()> fn);
  // Ends with the app.
  const base::Context& ctx() const { return life_.first; }

  // -- bound methods (the page calls them by name) --------------------------
  desktop::State State();
  base::Status Setup();
  base::Status Login();
  base::Status OpenLogin();
  base::Status SwitchAccount();
  base::Status Logout();
  base::Status Connect();
  base::Status Disconnect();
  base::Status Copy(const std::string& text);
  std::string Platform();
  void Minimise();
  void Close();
  base::Result<UpdateStatus> CheckUpdate();
  base::Status UpdateNow();
  void OpenAdmin();
  void Focus();
  base::Status OpenURL(const std::string& address);
  base::Result<bool> AgentsAllowed();
  base::Result<bool> SetAgentsAllowed(bool on);
  void RemoteDecide(const std::string& id, bool allow, bool remember, const std::string& fqdn);
  std::string RemoteBrowserURL();
  void RemoteStop();
  std::string RemoteCaptureURL(const std::string& id);
  base::json::Value RemoteRunning();
  base::json::Value RemoteWaiting();
  void RemoteView(bool on);
  void RemoteFit(int64_t width, int64_t height);
  void RemoteFullscreen(bool on);
  base::json::Value RemotePermissions();
  base::Status AskPermission(const std::string& id);
  base::Status ReopenApp();
  base::Result<desktop::Routing> Routing();
  base::Result<desktop::Routing> SetExitNode(const std::string& name);
  base::Result<desktop::Routing> SetRunAsExitNode(bool on);
  base::Result<desktop::Routing> SetExitNodeStrict(bool on);
  base::Result<desktop::Routing> SetUseSharedNetworks(bool on);
  base::Result<base::json::Value> ApproverState();
  base::Result<base::json::Value> SetUpApprover();
  base::Result<base::json::Value> RemoveApprover();
  base::Result<base::json::Value> TurnOffDeviceOnly();
  base::Status AgentDecide(const std::string& id, bool allow);
  base::Result<base::json::Value> PendingApprovers();
  base::Status AllowComputer(const std::string& id, const std::string& name, const std::string& fingerprint);
  base::Status ShowFile(const std::string& path);
  base::Result<std::vector<std::string>> PickFiles(const std::string& machine);
  base::Status SendFiles(const std::string& ipv4, const std::vector<std::string>& paths);
  base::Status CancelSend(const std::string& ipv4);
  base::Result<std::vector<std::string>> Wake(const std::string& ipv4);
  base::Result<std::vector<BootEntry>> BootEntries();
  base::Status Restart(const std::string& entry);
  base::Result<base::json::Value> SetSharedClipboard(bool on);
  base::Result<base::json::Value> SetClipboardSend(bool on);
  base::Result<base::json::Value> SetClipboardReceive(bool on);
  base::Result<std::string> ClipboardText();
  base::Result<base::json::Value> RemoteSessions();
  base::Result<base::json::Value> SaveRemoteSession(const base::json::Value& session);
  base::Result<base::json::Value> ForgetRemoteSession(const std::string& fqdn);
  base::Result<base::json::Value> SetFavorite(const std::string& fqdn, bool on);
  base::Result<Peer> RemoteConnectID(const std::string& remoteId);
  base::Status RemoteHome(bool on);
  base::Result<base::json::Value> RemoteSettings();
  base::Result<base::json::Value> SetRemoteOff(bool off);
  base::Result<base::json::Value> ForgetRemoteDevice(const std::string& fqdn);

  // -- services for the app's other parts -----------------------------------
  void show();
  const base::Logger& logf() const { return log_; }
  bool hasFeature(std::string_view name);
  std::optional<Peer> peerByAddr(std::string_view hostPort);
  std::shared_ptr<RemoteHost> remote();
  // The remote-desktop host on the mesh address, fed by the service's
  // hand-off (remote_host.cpp); what the entry gives startRemoteHost.
  base::Result<std::shared_ptr<RemoteHost>> startMeshHost(const std::string& ipv4, bool self);
  RemoteFiles& remoteFiles() { return remoteFiles_; }
  static bool processAlive(int pid);
  // Shows a desktop notification when notifications can be used.
  void notify(const std::string& title, const std::string& body);
  bool initNotify();

  const localClient& lc() const { return lc_; }
  // One pass of the watcher (the watcher's own loop calls it every 1.5 s).
  void watchPass();

 private:
  void watch(const base::Context& ctx);
  void syncHost(const std::optional<Snapshot>& snap);
  void noticeAgentRequests(const std::optional<Snapshot>& snap);
  void syncClipListener(const std::optional<Snapshot>& snap);
  void closeClipListener();
  // Follows the files the service saves for this user while it runs with
  // an owner (drops.cpp).
  void syncDropInbox(const std::optional<Snapshot>& snap);
  void checkWebClip(const std::vector<std::string>& features);
  // Puts the copies the service's inbox takes from now on on the clipboard
  // until c ends (clip_inbox.cpp).
  void followClipInbox(const base::Context& c);
  void watchSharedClipboard(const base::Context& ctx);
  void openInBrowser(const std::string& url);
  // Adds a machine to the remote settings' always-allowed list.
  void rememberDevice(const std::string& fqdn);
  Shell& shell();

  // The device approver (approver.cpp).
  base::Result<std::string> approverPath() const;
  std::optional<approverConfig> loadApprover() const;
  base::Status saveApprover(const approverConfig& c) const;
  // Empty when approver keys can be used here, else why not.
  std::string approverAvailable();
  base::Result<approverConfig> approverCreate();
  base::Result<approver::Signature> approverSign(const std::string& message);
  base::Result<approver::Signature> approverSignWith(const std::string& message, const approverConfig& c);
  void approverDelete(const approverConfig& c);

  AppOptions opts_;
  base::Logger log_;
  base::Clock& clock_;
  std::pair<base::Context, base::CancelFn> life_ = base::withCancel(base::Context::background());
  Shell* shell_ = nullptr;
  localClient lc_;
  RemoteFiles remoteFiles_;
  // Its time limit outlasts the service's wait for a copy.
  localClient inboxLc_;
  // Uses of the approver key wait for the person to confirm.
  localClient approverLc_;
  // Around every read, write and removal of "approver.json" and every use
  // of the key.
  std::mutex approverMu_;
  std::mutex clipMu_;
  base::CancelFn clipStop_;  // set while the inbox is followed

  std::once_flag notifyInit_;
  std::atomic<bool> notifyOK_{false};

  std::mutex agentSeenMu_;
  std::set<std::string> agentSeen_;

  std::mutex mu_;  // guards setup_, snap_, knownPeers_ and host_
  std::string setup_;
  std::shared_ptr<const Snapshot> snap_;
  // The peers of the last snapshot that listed any, for while the tunnel
  // is down and the service lists none.
  std::vector<Peer> knownPeers_;
  std::shared_ptr<RemoteHost> host_;

  // The shared clipboard (clipboard.cpp).
 public:
  // A copy made on this desktop (the shell's clipboard watch).
  void clipboardCopied(ClipContent c);
  // A copy from elsewhere put on the clipboard here, unless it is older than
  // the newest known or the same again: text or a PNG image, made at
  // copyAt (Unix ms, this machine's clock).
  clipAnswer applyClip(const std::string& text, const std::string& image, int64_t copyAt);
  // "POST /clip/v0" as the simulator takes it (no caller checks).
  clipAnswer takeClip(std::string_view body);
  // The online machines of this machine's user, this one left out.
  std::vector<Peer> myMachines();
  bool clipShareOn();
  // Transfers to each target (drops.cpp).
  void sendFiles(const base::Context& c, const Peer& target, const std::vector<std::string>& paths);
  void notificationClicked(const std::string& id, const base::json::Value& data);
  // A file the service saved here: the page's "drop:received", and the
  // notification unless the service showed it.
  void dropReceived(const ReceivedDrop& d);
  // The folder the service saves received files in.
  base::Result<std::string> downloadsDir();
  // Shows a file selected in the file manager.
  base::Status revealFile(const std::string& path);

 private:
  void shareText(const std::string& text, int64_t at);
  void shareImage(const std::string& png, int64_t at);
  void sendClip(const std::string& text, const std::string& png, int64_t at, base::Duration timeout);
  void notifySkipped(std::string_view reason, std::string_view kind, const clipfilter::Rules& rules);
  void startClipSim();
  int64_t nowMs();
  struct clipSync {
    std::mutex mu;  // guards the fields below
    std::string last;
    int64_t at = 0;
    std::array<uint8_t, 32> lastImg{};
    std::map<std::string, base::SteadyTime> told;
  } clip_;
  std::unique_ptr<http::Server> clipSim_;
  std::unique_ptr<http::Client> peers_;
  bool clipSimOn_ = false;
  // File drops (drops.cpp).
  std::mutex dropMu_;
  std::map<std::string, base::CancelFn> sending_;
  base::CancelFn dropsStop_;  // under dropMu_; set while the service's drops are followed
  void followDropInbox(const base::Context& c);
  void notifyFile(const std::string& title, const std::string& body, const std::string& path);
  std::mutex notifyMu_;
  std::map<std::string, std::string> notifyFiles_;
  // The files the service told of, which the page may show.
  std::set<std::string> receivedFiles_;

  std::string lastEmitted_;  // the watcher's last "state" bytes (watcher only)
  bool emitted_ = false;
  base::TaskGroup tasks_;
  std::jthread watcher_;
};

// The notification for the newest agent request: title and body.
std::pair<std::string, std::string> agentNotice(const AgentRequest& r);
// "look at", "run a command on", ... for an agent request's kind.
std::string agentVerb(std::string_view kind);
// Where a window of the given size goes to be centred on a work area: x
// centred (not clamped), y centred but not above the area's top.
std::pair<int32_t, int32_t> centreOn(int32_t workX, int32_t workY, int32_t workW, int32_t workH, int32_t winW,
                                     int32_t winH);
// The window size that shows a viewed screen of width x height on the
// screens given; nullopt when nothing is to be done.
std::optional<std::pair<int, int>> remoteFitSize(const std::vector<Screen>& screens, int64_t width, int64_t height);
// VELMORA_BETA's comma-separated names added to features (trimmed, once each).
void addBetaFeatures(std::vector<std::string>& features, std::string_view beta);
// The host address for a mesh address: "ip:41115", an IPv6 one in brackets.
std::string hostAddr(const std::string& ipv4);
// The sentence shown for a failed sign-in start: which server could not be
// reached and what to do; other failures as the service words them.
std::string signInFailure(const std::string& message, const std::string& serverUrl);
// The admin console of the machine's own coordination server; fallback
// when its address is not a web address.
std::string dashboardFor(const std::string& serverUrl, const std::string& fallback);
// While the tunnel is down the service lists no peers: the ones known from
// before are shown, none of them online or reached. Returns the peers to
// remember from this snapshot (emptied on sign-out).
void keepKnownPeers(Snapshot& s, std::vector<Peer>& known, base::SysTime now);

}  // namespace vintrel::desktop
