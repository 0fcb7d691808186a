// The node service: the state machine around the control loop. It decides
// when the tunnel runs, restarts it after failures, drives sign-ins, keeps
// "prefs.json" and builds the status view.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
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
#include "base/log.h"
#include "base/repeat_log.h"
#include "base/sync.h"
#include "client/control_loop.h"
#include "client/options.h"
#include "client/register.h"
#include "client/routing.h"
#include "client/state.h"
#include "client/status.h"
#include "daemon/access.h"
#include "daemon/agents.h"
#include "daemon/authenticator.h"
#include "daemon/clip_inbox.h"
#include "daemon/desktop_handoff.h"
#include "daemon/health_cache.h"
#include "daemon/lockdown.h"
#include "daemon/lockdown_records.h"
#include "daemon/power.h"
#include "daemon/prefs.h"
#include "daemon/service_host.h"
#include "daemon/snapshot.h"
#include "daemon/terminal_runner.h"
#include "daemon/updater.h"
#include "hostfw/hostfw.h"
#include "inputhelper/inputhelper.h"
#include "http/server.h"
#include "lockdown/system.h"

namespace vintrel::daemon {

using namespace std::chrono_literals;

// Pause between two runs of a failing control loop.
inline constexpr auto kRetryWait = 10s;
// A browser sign-in waits this long for the owner.
inline constexpr auto kLoginTimeout = 15min;
// How long Login waits for the sign-in address before answering.
inline constexpr auto kLoginAnswerWait = 20s;
// Limit of a registration with an auth key.
inline constexpr auto kRegisterTimeout = 25s;

inline const base::Sentinel ErrLogInFirst{"log in first"};
inline const base::Sentinel ErrAlreadyLoggedIn{"already logged in"};
inline const base::Sentinel ErrInterrupted{"interrupted"};
inline const base::Sentinel ErrNoAnswer{"the coordination server didn't answer"};
inline const base::Sentinel ErrStopping{"the Velmora service is stopping"};
// "prefs.json" couldn't be written; nothing was changed.
inline const base::Sentinel ErrSavePrefs{"save preferences"};

inline constexpr char kMachineRemovedText[] = "This machine was removed from the vintrel. Log in again to rejoin.";
inline constexpr char kKeyExpiredText[] = "Key expired. Log in again to reconnect.";

// The control loop and the coordination-server calls the daemon makes;
// tests put fakes here.
struct Backend {
  std::function<base::Status(const base::Context&, const client::Options&)> run;
  std::function<base::Status(const base::Context&, const std::string& server, const std::string& hostname,
                             const client::LinkFunc& link, const client::Options&)>
      login;
  std::function<base::Status(const base::Context&, const client::UpOptions&)> registerKey;
  std::function<base::Status(const client::Options&)> logout;

  // The real ones of package client.
  static Backend real();
};

class Daemon {
  // What the features may ask of the service (daemon.cpp); made first, as
  // the features hold on to it.
  class host;
  std::unique_ptr<serviceHost> host_;
  // What the features registered while they were made, in that order.
  std::vector<serviceHost::statusFunc> statusWatchers_;
  std::vector<std::function<void()>> workStops_;
  std::vector<serviceHost::routesFunc> routes_;
  std::vector<serviceHost::statusPartFunc> statusParts_;
  void workStopped();

 public:
  Daemon();
  // Ends the current work and waits for every task the daemon started.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Filled by the service host before Start.
  client::Options opts;  // StateDir, Logf and Wake
  base::Logger logf;
  std::shared_ptr<base::Signal> wake = std::make_shared<base::Signal>();
  // Ends every piece of work when the service stops; work is never tied to
  // the caller that started it.
  base::Context life = base::Context::background();
  // Ends life, when the service host made it so: Serve calls it once it
  // stops, after the peer port's connections were answered or closed, so
  // the tunnel carries those answers before it goes.
  base::CancelFn endLife;
  base::Clock* clock = &base::systemClock();
  // Callers' refusals, summed up by source (logRefusal); they go to logf.
  base::RepeatLog refusals{base::Logger([this](std::string_view l) { logf.line(l); }), "refusals"};
  Backend backend = Backend::real();
  // Called once the local API listens and its token files are written.
  std::function<void(uint16_t port)> onServing;

  void Start();
  // Ends the current work for good; no work starts afterwards.
  void Stop();
  // Up and Down change nothing when "prefs.json" can't be written: the
  // running state always matches what a restart would find.
  base::Status Up();
  base::Status Down();
  // Starts or joins a browser sign-in; the sign-in address. The host name
  // (empty: the machine's) is the name a new registration asks for.
  base::Result<std::string> Login(const std::string& serverURL, const std::string& hostname = "");
  base::Status LoginWithKey(const std::string& serverURL, const std::string& authKey, const std::string& hostname);
  base::Status Logout();
  Snapshot snapshot();
  // A new exit-node choice against the machines of the current map (or,
  // without one, the last map this machine saved); no map: no check.
  base::Status CheckExitNode(const std::string& name);

  // The local API (localapi.cpp).
  base::Status Serve(const base::Context& ctx, const std::string& listen, const std::string& tokenPath);
  // Every route of the local API, the features' too.
  void addRoutes(apiRouter& r);
  // No error when the caller of the request passes the desktop app's
  // process checks (from_app.cpp).
  base::Status fromApp(const http::ServerRequest& req);
  base::Result<callerInfo> appCaller(const http::ServerRequest& req);
  // What the person is asked to confirm for a run of the app.
  static constexpr char kConfirmAppRights[] =
      "Let this run of the Velmora app act for you: your approver key and AI agents' requests, restarting into "
      "another system, and remote desktop (viewers' connections, this computer's certificate, its mouse and "
      "keyboard)";
  // The app's rights for the caller of a request (localapi::Right): its
  // process checks, and the person at the screen confirmed them for this
  // run of the app; refused with what to install where polkit can't
  // confirm.
  appVerdict appRight(const http::ServerRequest& req);
  // The same for processes pids of uid whose process checks gave isApp.
  base::Status appRights(const base::Context& ctx, const std::vector<pid_t>& pids, uint32_t uid, base::Status isApp);
  // Asks the person to confirm the app's rights for the run of the app in
  // process pid, once per run.
  // A run whose person didn't confirm (dismissed the prompt, or left it
  // unanswered) is asked again only by its own requests within this time:
  // the registrations it retries every few seconds would else put the prompt
  // back the moment it was dismissed.
  static constexpr auto kAskAppAgainAfter = std::chrono::minutes(5);
  base::Status confirmAppProcess(const base::Context& ctx, pid_t pid, uint32_t uid);
  // The hand-off's registration check (desktopHandoff::check).
  std::string appRegistration(const ucred& who, int fd);
  // Logs a refused caller, summed up with the source's other refusals: a
  // program that knocks all day writes two lines a minute, not one a knock.
  void logRefusal(std::string_view topic, std::string_view source, std::string_view text);
  static std::string confirmationText(const base::Error& e);
  // "", "trial" or "on".
  std::string LockdownState();

  // Watchdog (watchdog.cpp).
  void Watchdog(const base::Context& ctx, bool asService);
  base::Status health(base::SysTime now, base::Duration limit);
  // A health probe has not answered yet (it waits for the service lock).
  bool probing() const { return probing_; }
  void alive();

  healthCache checks;

  // The features, each owning its slice of the service: its records and
  // lock, its status handler, its routes and its part of the status view.
  // The host's set-up and tests reach them here; the local API reaches
  // them through the routes they registered.
  // AI agent jobs announced through the map (agent_jobs.cpp): taken once
  // each, run when this machine accepts their kind, reported; the agents switch.
  jobRunner& jobs() { return *jobs_; }
  // Remote terminal sessions (terminal_runner.cpp).
  termRunner& terms() { return *terms_; }
  // Jobs asked on this computer, asks, decisions (agent_local.cpp) and the
  // peer listener (agent_listener.cpp).
  agentLocal& agents() { return *agents_; }
  // The clipboard and file-drop inbox (clip_inbox.cpp): the listener on
  // TCP 41115 of the mesh address while connected, what the owner's
  // machines send it (peer_routes.cpp), and the newest copy for an hour.
  clipInbox& clips() { return *clips_; }
  // Remote restarts (power.cpp).
  restarter& restarts() { return *restarts_; }
  // Release updates (updater.cpp).
  updater& updates() { return *updates_; }
  // Lockdown (lockdown.cpp).
  lockdownController& lockdownCtl() { return *lockdown_; }

  // The approver keys of this computer's users and the person's
  // confirmation of each use (authenticator.cpp); tests replace the verifier.
  approverKeys approverKeyStore;
  std::shared_ptr<userVerifier> verifier = polkitVerifier();
  // The app processes whose rights the person confirmed: pid and start.
  std::mutex appRightsMu_;
  std::set<std::pair<pid_t, uint64_t>> appConfirmed_;
  // The run of the app whose person last didn't confirm, and until when its
  // registrations aren't asked again. One: only the app at the screen is
  // asked. Its own lock, as appRightsMu_ is held while a prompt is up.
  struct declinedRun {
    pid_t pid = 0;
    uint64_t start = 0;
    base::SteadyTime until;
  };
  std::mutex declinedMu_;
  std::optional<declinedRun> appDeclined_;
  bool declinedLately(pid_t pid);

  // Remote-desktop connections on the inbox's port go to the desktop app.
  desktopHandoff handoff;

  // The operating-system layer of lockdown, set by the host; without one
  // lockdown refuses.
  std::shared_ptr<lockdown::lockdownSystem> ldSys;

  // The input helper (at most one): the previous one stopped, a new one
  // started from program for the person at the console.
  base::Result<std::pair<std::string, std::string>> StartInputHelper(const std::string& program);

  // Writes "routing.json" and keeps its copy for the status view.
  base::Status SaveRouting(const client::Prefs& p);

  // The backend state, for tests and the host.
  std::string backendState();
  // The effective coordination-server URL (state, then preference, then default).
  std::string serverURL();

 private:
  struct work {
    uint64_t id = 0;
    base::CancelFn cancel;
    std::shared_ptr<base::Event> finished;
  };
  struct task {
    std::thread thread;
    std::shared_ptr<base::Event> finished;
  };
  struct loginBox;

  void loadPrefsLocked();
  // Writes prefs_; a failure is logged and returned (marked ErrSavePrefs).
  base::Status savePrefsLocked();
  // Ends the current work, and any work started while it waited; returns
  // with the lock held once no work is current or still ending.
  void stopWorkLocked(std::unique_lock<std::mutex>& l);
  // Makes a new piece of work the current one.
  work& newWorkLocked(base::Context& ctx, base::Duration timeout);
  // New work for a sign-in: the state goes to LoggingIn with no link or error.
  work& newLoginLocked(base::Context& ctx, base::Duration timeout);
  bool isCurrentLocked(uint64_t id) const { return work_ && work_->id == id; }
  bool tunnelStateLocked() const;
  void startTunnelLocked();
  void startTask(std::function<void()> fn, std::shared_ptr<base::Event> finished);
  void supervise(const base::Context& ctx, const client::Options& o, uint64_t id);
  void onStatus(uint64_t id, const client::Status& st);
  void loginTask(const base::Context& ctx, base::CancelFn cancel, uint64_t id, std::string server, std::string host,
                 std::shared_ptr<loginBox> box, std::shared_ptr<base::Event> finished);
  // Runs fn on a task of its own with a context that Stop cancels; the
  // daemon waits for it when it ends.
  void startDetached(std::function<void(const base::Context&)> fn);

  // The last status, and whether the node is Running (service lock).
  client::Status statusCopy(bool* running = nullptr);

  // What the status view shows of "state.json" and "routing.json", read
  // after the files were written (by a sign-in, a sign-out, the control
  // loop before its status, POST routing), never by the view itself.
  struct savedFiles {
    std::string serverUrl;
    bool registered = false;  // a node token
    std::string name, domain, ipv4;
  };
  static savedFiles savedState(const base::Result<client::Loaded<client::State>>& r);
  savedFiles readState() const;
  // Reads "routing.json" again and keeps it (routingMu_, then the service lock).
  void reloadRouting();
  void keepRoutingLocked();
  // Reads both files when nothing read them yet (a local API served
  // without Start).
  void readFilesOnce();
  std::string serverURLLocked() const;

  // Made in Daemon() and freed in ~Daemon(), in the order written there.
  std::unique_ptr<jobRunner> jobs_;
  std::unique_ptr<termRunner> terms_;
  std::unique_ptr<agentLocal> agents_;
  std::unique_ptr<clipInbox> clips_;
  std::unique_ptr<restarter> restarts_;
  std::unique_ptr<updater> updates_;
  std::unique_ptr<lockdownController> lockdown_;

  // A write or read of "routing.json" and keeping its copy; taken before
  // the service lock.
  std::mutex routingMu_;

  std::mutex mu_;  // the service lock (service_host.h has the order of the locks)
  savedFiles saved_;
  std::optional<client::Prefs> routing_;  // none: "routing.json" unreadable
  bool filesRead_ = false;
  std::string state_ = kNeedsLogin;
  std::string authURL_;
  std::string lastErr_;
  client::Status status_;
  Prefs prefs_;
  std::optional<work> work_;
  // Work taken away from work_ and cancelled, until it has finished.
  std::vector<work> ending_;
  uint64_t nextWork_ = 1;
  bool stopped_ = false;

  std::atomic<int64_t> beat_{0};
  std::atomic<bool> probing_{false};

  std::mutex helperMu_;
  std::unique_ptr<inputhelper::Helper> helper_;

  std::mutex tasksMu_;
  std::vector<task> tasks_;
  // Cancels of the detached tasks still running; none start after Stop.
  std::vector<std::pair<base::CancelFn, std::shared_ptr<base::Event>>> detached_;
  bool detachStopped_ = false;
  std::thread probe_;
};

// Ends the process at once (the watchdog's last resort); tests replace it.
extern std::function<void(int)> exitProcess;

}  // namespace vintrel::daemon
