// The remote-desktop host of the desktop app: it takes the connections of
// TCP 41115 that the node service hands over, sorts each by its first byte
// into HTTPS or plain HTTP, serves the viewer page, the OS probe and the
// viewer WebSocket with its admission, runs the one accepted session, and
// serves the capture sockets on 127.0.0.1 behind a random token.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/log.h"
#include "base/tasks.h"
#include "http/server.h"
#include "http/sorter.h"
#include "http/tls.h"
#include "http/websocket.h"
#include "remotedesk/session.h"
#include "remotehost/admission.h"

namespace vintrel::remotehost {

using namespace std::chrono_literals;

inline constexpr uint16_t kHostPort = 41115;
// From a connection's start to the end of its request header.
inline constexpr auto kHeaderWait = 10s;
// Certificate refresh after a success, and after a failure.
inline constexpr auto kCertEvery = 12h;
inline constexpr auto kCertRetry = 30min;
// Registering again at the service after it went or refused.
inline constexpr auto kRegisterRetry = 2s;
// Handed connections still waiting for their first byte, at most: past
// it a new one takes the place of the oldest of the source holding the
// most, or is closed at once, so a flood can't keep other machines out.
// One thread watches them all.
inline constexpr size_t kSortingMost = 32;
// A connection that sends nothing for this long is closed.
inline constexpr auto kFirstByteWait = 10s;
// The longest the mesh server waits for a client to take an answer: one
// that doesn't read can't hold a connection for ever.
inline constexpr auto kMeshWriteWait = 10s;
// Connections the mesh server serves at once, and from one address: a
// browser's parallel loads and its WebSocket fit in one share.
inline constexpr size_t kMeshConnections = 64;
inline constexpr size_t kMeshConnectionsPerSource = 16;
// A capture page's failure report, as far as it reaches the log.
inline constexpr size_t kCaptureFailureLimit = 300;

// A machine of the network as the host sees a caller.
struct viewerPeer {
  std::string name;
  std::string fqdn;
  std::string ipv4;
  std::string os;
  std::string nodeKey;
};

// A machine the user let in without asking: its name and, when known, its
// node key (an entry without one, from an older file, matches no one).
struct rememberedMachine {
  std::string fqdn;
  std::string nodeKey;
};

struct hostSettings {
  bool off = false;
  std::vector<rememberedMachine> allowed;
  // Why this computer can't be controlled at all (a Wayland session), as a
  // sentence for the viewer; empty when it can.
  std::string unsupported;
};

// What the host uses of the app around it. Unset hooks do nothing.
struct hostDeps {
  // The online machine of the network at "ip:port" (this machine in self
  // mode), none for everyone else.
  std::function<std::optional<viewerPeer>(std::string_view hostPort)> peerByAddr;
  featureFn hasFeature;
  // The user's remote settings, read at each request.
  std::function<hostSettings()> settings;
  // The app's event bus and its main window.
  std::function<void(std::string_view name, const std::string& payload)> emit;
  std::function<void()> show;
  // The node service's certificate (POST cert): chain and key as PEM.
  // Ends early when ctx does.
  std::function<base::Result<http::ServerTLS>(const base::Context& ctx)> fetchCert;
  // Registers at the service's hand-off socket and gives each connection
  // to take until ctx ends or the service goes.
  std::function<base::Status(const base::Context& ctx, const std::function<void(int fd)>& take)> receive;
  // An embedded file of the front end ("/viewer.html", "/assets/x.css"):
  // its content and type.
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view path)> asset;
  // The app's own page origin ("velmora://app").
  std::string appOrigin;
  // A browser fetched the capture page for stream index of the running
  // session (a capture helper is up).
  std::function<void(remotedesk::remoteSession&, int index)> capturePage;
  // The capture page of stream index failed (its encoder, the screen's
  // capture, its socket): why, as one line of text.
  std::function<void(remotedesk::remoteSession&, int index, const std::string& why)> captureFailed;
  // The user owning the client socket of a loopback connection to the
  // capture server (remote, local: its two ends). Unset: sock_diag.
  std::function<base::Result<uint32_t>(const http::Endpoint& remote, const http::Endpoint& local)> callerUid;
  // What the sessions use (emit and hasFeature default to the above).
  remotedesk::sessionDeps session;
  base::Logger log;
  base::Clock* clock = nullptr;
};

class host : public std::enable_shared_from_this<host> {
 public:
  // Starts serving for the mesh address ip: the capture server, the
  // certificate refresh and the registration at the service.
  static base::Result<std::shared_ptr<host>> start(const std::string& ip, bool self, hostDeps deps);
  ~host();
  host(const host&) = delete;
  host& operator=(const host&) = delete;

  // A connection the service hands over, from a machine of the mesh: sorted
  // by its first byte and served.
  void take(int fd);

  // "ip:41115", an IPv6 address in brackets.
  const std::string& addr() const { return addr_; }
  bool self() const { return self_; }
  // Stops everything; a request still waiting ends by its own limit.
  void close();
  // Ends the running session, if any.
  void stop();
  // The local user's answer to a waiting request.
  void decide(const std::string& id, bool allow);
  // "https://<first DNS name of the certificate>:41115", empty without one.
  std::string browserURL();
  // "ws://127.0.0.1:<port>/capture?token=<token>".
  const std::string& captureURL() const { return localURL_; }
  // "http://127.0.0.1:<port>/capture.html?token=<token>": the capture page,
  // which opens the capture socket with its own query.
  const std::string& capturePageURL() const { return pageURL_; }
  // The running session, for tests.
  std::shared_ptr<remotedesk::remoteSession> session();
  // For a page that loads after the event: the running session's request
  // as "remote:start" carried it, and the request waiting for the local
  // user as "remote:request" did; empty when there is none.
  std::string running();
  std::string waiting();

 private:
  host(std::string addr, bool self, hostDeps deps);
  void routes();
  void connect(std::unique_ptr<http::WebSocket> ws, viewerPeer peer, bool self);
  void keepCert();
  void keepRegistered();
  void capture(http::ServerRequest& req, http::ServerResponse& res);
  bool ownCaller(const http::ServerRequest& req);
  // The names a browser may use for this machine: its mesh address, the
  // certificate's names, 127.0.0.1 in self mode.
  std::vector<std::string> ownNames();

  const std::string addr_;
  const bool self_;
  hostDeps deps_;
  base::Clock& clock_;
  std::string token_;
  std::string localURL_;
  std::string pageURL_;
  std::shared_ptr<http::ServerCert> cert_ = std::make_shared<http::ServerCert>();
  http::Router router_, localRouter_;
  std::unique_ptr<http::Server> srv_, local_;
  std::pair<base::Context, base::CancelFn> quit_;
  // Handed connections (and those of 127.0.0.1:41115 in self mode) until
  // their first byte.
  std::unique_ptr<http::Sorter> sorter_;
  std::once_flag closed_;
  gate gate_;
  std::mutex mu_;  // guards sess_, started_ and asking_
  std::shared_ptr<remotedesk::remoteSession> sess_;
  std::string started_, asking_;
  base::TaskGroup tasks_;
};

}  // namespace vintrel::remotehost
