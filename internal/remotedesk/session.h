// One viewer connection of the remote-desktop host, from the WebSocket
// upgrade to its end: the send loop, the viewer reader with its input gate,
// the capture streams and their forwarding, the clipboard exchange and the
// reports to the node service.
//
// The host drives it:
//
//   auto s = remoteSession::start(args, std::move(viewerChannel), deps);
//   ... wait for the local user (s->done() ends when the viewer goes) ...
//   { lock host mu; ok = allowed && !sess && s->accept(flags); if (ok) sess = s; }
//   if (!ok) { s->closeWith("declined", "..."); s->end(); return; }
//   s->run([&] { emit("remote:start", ...); });   // returns when it ends
//   ... finish: clear sess, emit "remote:end" ...
//
// The reader starts with the session and drops every message until
// accept(); accept() stores the flags before it makes the session visible
// to the reader, so the first input of a view-only viewer is never applied.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "remotedesk/channel.h"
#include "remotedesk/protocol.h"

namespace vintrel::remotedesk {

inline constexpr size_t kOutCapacity = 24;
inline constexpr auto kPingEvery = 15s;
inline constexpr auto kViewerWriteWait = 10s;
inline constexpr auto kHandshakeWriteWait = 5s;  // "accepted", "closed" before acceptance
inline constexpr auto kCaptureWriteWait = 5s;
inline constexpr auto kEndWithWait = 2s;
inline constexpr auto kClipboardEvery = 1s;
inline constexpr auto kReportEvery = 5s;
inline constexpr auto kLocalUseEvery = 250ms;

// Who the viewer is: the request record of the "remote:" events.
struct RemoteRequest {
  std::string ID;
  std::string Name;
  std::string FQDN;
  std::string OS;
  bool Auto = false;
};

struct sessionArgs {
  RemoteRequest req;
  // The viewer is this machine: no input is injected, nothing reported.
  bool self = false;
};

// The admins' limits at acceptance (features "remote-view-only" and
// "remote-no-clipboard").
struct sessionFlags {
  bool viewOnly = false;
  bool noClip = false;
};

// Virtual gamepads of a session.
class pads {
 public:
  virtual ~pads() = default;
  virtual base::Status update(int slot, const std::array<int32_t, kPadNumbers>& state) = 0;
  virtual void unplug(int slot) = 0;
  virtual void close() = 0;
};

// This computer's input: injection, the local user's activity, gamepads.
class inputPath {
 public:
  virtual ~inputPath() = default;
  // Injects one viewer event; rect (none: the primary screen) maps x and y.
  virtual base::Status inject(const std::optional<screenRect>& rect, const inputEvent& e) = 0;
  // Local mouse or keyboard input within the last 1.5 s.
  virtual bool localActive() = 0;
  virtual bool cursorHidden() = 0;
  // The session's controllers. Where another process makes them, update()
  // returns before it knows: a controller that couldn't be made is told to
  // refused (from any thread, until the pads are closed).
  virtual base::Result<std::unique_ptr<pads>> openPads(std::function<void(const base::Error&)> refused) = 0;
  // Bracket a session accepted for another machine: opened before its
  // first event, closed after the keys and buttons it held were released,
  // so what is the session's own (its input helper, the watch of the local
  // user) lives as long as it and no longer. id is the session's: closing
  // one session never closes another's.
  virtual void openSession(const std::string& id) { (void)id; }
  virtual void closeSession(const std::string& id) { (void)id; }
};

// The screens and windows of this computer.
class screenSet {
 public:
  virtual ~screenSet() = default;
  // The monitor a grey thumbnail (w x h bytes) shows; none when unsure.
  virtual std::optional<screenRect> matchScreen(std::string_view gray, int w, int h) = 0;
  // {"t":"windows","list":[...]}, the list never null.
  virtual std::string windowsMessage() = 0;
  virtual void focusWindow(uint64_t id) = 0;
};

class clipboardAccess {
 public:
  virtual ~clipboardAccess() = default;
  virtual base::Result<std::string> text() = 0;
  virtual base::Status setText(const std::string& text) = 0;
};

class remoteSession;

// What a session uses of the app around it. Every member must be set
// (tests give fakes); clock defaults to the system clock.
struct sessionDeps {
  inputPath* input = nullptr;
  screenSet* screens = nullptr;
  clipboardAccess* clipboard = nullptr;
  std::function<bool(std::string_view feature)> hasFeature;
  // POST remote-session to the service: the end reason, empty while the
  // session may go on.
  std::function<base::Result<std::string>(const std::string& id, const std::string& viewer, const std::string& state)> report;
  // The app's event bus: name and JSON payload.
  std::function<void(std::string_view name, const std::string& payload)> emit;
  // Chooses the shown streams once the viewer handles several (helpers,
  // pause and resume); run after "multi", "screen" and a stream's new
  // monitor. Unset: stream 0 alone.
  std::function<void(remoteSession&)> resolveView;
  // This computer's sound where stream 0's capture brings none: run in a
  // task of the session from its start until done() (never for a self
  // session, whose viewer would hear itself), handing what it records to
  // soundConfig and passSound. Unset: stream 0's own sound only.
  std::function<void(remoteSession&)> sound;
  // A capture socket of stream index came (its source is alive). Unset:
  // nothing.
  std::function<void(remoteSession&, int index)> captureOpened;
  base::Logger log;
  base::Clock* clock = nullptr;
};

// The check of a capture request before its upgrade: status 0 means
// upgrade and serve stream `index` (which may still be out of range: the
// socket is then closed right after the upgrade).
struct captureVerdict {
  int status = 0;
  std::string body;
  int index = 0;
};
// token: the host's; query: the request's raw query string; current: the
// accepted session's id, empty when none.
captureVerdict checkCapture(std::string_view token, std::string_view query, std::string_view current);

class remoteSession : public std::enable_shared_from_this<remoteSession> {
 public:
  // Makes the session and starts its reader; none (the viewer's channel
  // closed) when its reader can't start.
  static std::shared_ptr<remoteSession> start(sessionArgs args, std::unique_ptr<channel> viewer, sessionDeps deps);
  ~remoteSession();
  remoteSession(const remoteSession&) = delete;
  remoteSession& operator=(const remoteSession&) = delete;

  const RemoteRequest& request() const { return args_.req; }
  const std::string& id() const { return args_.req.ID; }
  bool self() const { return args_.self; }
  // Ends when the session ends (the viewer left, end(), ...).
  const base::Context& done() const { return done_.first; }

  // Stores the flags, then lets the reader act on messages. False (and
  // nothing changed) when the session has already ended.
  bool accept(sessionFlags f);
  // After accept(): writes "accepted", calls started, runs the session's
  // tasks and the send loop; returns once the session has ended and its
  // tasks are over.
  void run(const std::function<void()>& started = {});

  // Before acceptance: {"t":"closed",...} straight to the socket, then close.
  void closeWith(std::string_view reason, std::string_view message);
  // After acceptance: "closed" as the last queued message (2 s at most).
  void endWith(std::string_view reason, std::string_view message);
  // Idempotent, from any task.
  void end();
  // Stream 0 could not be captured: the viewer is told "capture".
  void captureFailed();

  // Sound recorded outside the capture enters as stream 0's would: its
  // "audio-config" forwarded, each Opus packet a sound frame while the
  // viewer wants sound.
  void soundConfig(int sampleRate, int channels);
  void passSound(std::string_view opus);
  bool soundWanted() const { return audio_.load(); }

  // A capture socket for stream index (after checkCapture and the
  // upgrade); returns when that stream ends. A stream already connected
  // keeps its socket: the newer one is closed.
  void serveCapture(std::unique_ptr<channel> ch, int index);
  bool hasStream(int index);
  // Holds stream index for a capture socket whose upgrade is still being
  // answered, so that a second socket for it is refused before its own
  // (none when the stream is held or claimed). The hold passes to the
  // socket that serveCapture takes, or ends with the returned claim.
  std::shared_ptr<void> claimStream(int index);

  // The view's side (used by resolveView).
  struct streamState {
    int index = 0;
    std::optional<screenRect> rect;
    bool active = false;
  };
  std::vector<streamState> streams();
  // Sets active for the listed streams; a resumed stream waits for a key
  // frame. Returns the indexes whose state changed to active.
  std::vector<int> setActive(const std::map<int, bool>& want);
  void toStream(int index, std::string_view msg);
  std::optional<screenRect> inputRect(int64_t s);
  // Something the view depends on changed outside the session (a capture
  // source went): the view task resolves it again.
  void viewChanged();
  bool multi() const { return multi_.load(); }
  int selection() const { return sel_.load(); }
  // Queues a text message for the viewer, waiting for room until done.
  bool queueText(std::string text);

  // The viewer's queue: messages in it, tasks waiting for room.
  size_t queued() const { return out_.size(); }
  int waitingForRoom() const { return out_.waiting(); }

  // Flags (atomic; read by the host's tests and the view).
  bool viewOnly() const { return viewOnly_.load(); }
  bool noClip() const { return noClip_.load(); }

 private:
  struct wsMsg {
    msgKind kind = msgKind::text;
    std::string data;
    bool last = false;
  };
  struct capStream {
    std::shared_ptr<channel> conn;
    std::optional<screenRect> rect;
    bool active = false;
    bool needKey = false;
    std::shared_ptr<std::mutex> writeMu;  // one writer per capture socket
  };

  remoteSession(sessionArgs args, std::unique_ptr<channel> viewer, sessionDeps deps);

  void sendLoop();
  void readViewer();
  void dispatch(inputEvent& e);
  bool mayInput(inputEvent& e, bool localNow);
  bool mediaMessage(const inputEvent& e);
  void pad(const inputEvent& e);
  void refusePads(const base::Error& err, bool later = false);
  void toAllStreams(const std::string& msg);
  void passFrame(int index, const std::shared_ptr<channel>& conn, std::string frame);
  void offerSound(std::string frame);
  void runResolveView();
  void forwardText(int index, msgKind kind, std::string data);
  bool setMulti();
  void selectView(int64_t i);
  void viewLoop();
  void watchClipboard();
  void setClipboard(const std::string& text);
  void applyLimits();
  void reportSession();
  void tellLocalUse();
  void releaseHeld();
  void closeInput();
  void spawn(std::function<void()> fn);

  const sessionArgs args_;
  sessionDeps deps_;
  base::Clock& clock_;
  std::shared_ptr<channel> viewer_;
  base::Queue<wsMsg> out_{kOutCapacity};
  std::pair<base::Context, base::CancelFn> done_;
  std::once_flag once_;

  std::atomic<bool> accepted_{false};
  std::atomic<bool> inputOpen_{false};
  std::atomic<bool> viewOnly_{false}, noClip_{false}, yielded_{false}, audio_{false}, smooth_{false}, multi_{false};

  std::mutex capMu_;
  std::map<int, capStream> streams_;
  std::map<int, uint64_t> claimed_;  // stream: its claim (under capMu_)
  uint64_t nextClaim_ = 1;
  std::mutex fmtMu_;
  std::mutex viewMu_;  // one view resolution at a time
  std::atomic<int> sel_{-2};
  std::atomic<bool> wantMulti_{false};
  base::Signal viewWake_;  // the view is to be applied again
  std::mutex clipMu_;
  std::string clipIn_;

  // The reader's own.
  std::set<std::string> heldKeys_;
  std::set<int> heldButtons_;
  std::unique_ptr<pads> pads_;
  std::atomic<bool> padsRefused_{false};  // also set by a later refusal

  base::TaskGroup tasks_;
  std::jthread reader_;
};

}  // namespace vintrel::remotedesk
