#include "remotedesk/session.h"

#include <system_error>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/json.h"

namespace vintrel::remotedesk {

namespace json = base::json;

namespace {

// Read by the viewer, at the other computer: "there" is this one.
constexpr char kCaptureMessage[] = "The screen there couldn't be captured.";
constexpr char kLimitEvent[] = "The session reached your network's time limit";
constexpr char kLimitMessage[] = "The session reached the time limit your network's admins set.";
constexpr char kAdminEvent[] = "An admin of your network ended the session";
constexpr char kAdminMessage[] = "An admin of the network ended the session.";

std::string closedText(std::string_view reason, std::string_view message) {
  json::Value v = json::Value::object();
  v["t"] = "closed";
  v["reason"] = reason;
  v["message"] = message;
  return json::compact(v);
}

std::string textMessage(std::string_view t) {
  json::Value v = json::Value::object();
  v["t"] = t;
  return json::compact(v);
}

bool isInput(std::string_view t) {
  return t == "move" || t == "down" || t == "up" || t == "wheel" || t == "rel" || t == "key" || t == "focus" ||
         t == "pad";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query value with %XX and '+' decoded; nullopt when the key is absent.
std::optional<std::string> queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != key) continue;
    std::string out;
    auto raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] == '+') {
        out += ' ';
      } else if (raw[i] == '%' && i + 2 < raw.size() + 0 && hexValue(raw[i + 1]) >= 0 && hexValue(raw[i + 2]) >= 0) {
        out += static_cast<char>(hexValue(raw[i + 1]) * 16 + hexValue(raw[i + 2]));
        i += 2;
      } else {
        out += raw[i];
      }
    }
    return out;
  }
  return std::nullopt;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

captureVerdict checkCapture(std::string_view token, std::string_view query, std::string_view current) {
  if (!equalConstantTime(queryValue(query, "token").value_or(""), token)) return {403, "bad token", 0};
  if (current.empty() || queryValue(query, "id").value_or("") != current) return {409, "no session", 0};
  captureVerdict v;
  auto screen = queryValue(query, "screen").value_or("");
  // Not a number reads as 0; a number out of range is refused after the
  // upgrade, so it only has to stay out of range here.
  try {
    size_t used = 0;
    long long n = std::stoll(screen, &used, 10);
    if (used == screen.size()) v.index = n < 0 ? -1 : n > kMaxStream ? kMaxStream + 1 : static_cast<int>(n);
  } catch (const std::out_of_range&) {
    v.index = screen.starts_with('-') ? -1 : kMaxStream + 1;
  } catch (const std::invalid_argument&) {
  }
  return v;
}

std::shared_ptr<remoteSession> remoteSession::start(sessionArgs args, std::unique_ptr<channel> viewer,
                                                    sessionDeps deps) {
  std::shared_ptr<remoteSession> s(new remoteSession(std::move(args), std::move(viewer), std::move(deps)));
  try {
    s->reader_ = std::jthread([p = s.get()] { p->readViewer(); });
  } catch (const std::system_error&) {
    // No thread can start (the process's or the system's limit): no
    // session, and the program goes on.
    s->end();
    return nullptr;
  }
  return s;
}

remoteSession::remoteSession(sessionArgs args, std::unique_ptr<channel> viewer, sessionDeps deps)
    : args_(std::move(args)),
      deps_(std::move(deps)),
      clock_(deps_.clock ? *deps_.clock : base::systemClock()),
      viewer_(std::move(viewer)),
      done_(base::withCancel(base::Context::background())) {}

remoteSession::~remoteSession() {
  end();
  if (reader_.joinable()) reader_.join();
  closeInput();
  tasks_.close();
}

bool remoteSession::accept(sessionFlags f) {
  if (done_.first.done()) return false;
  viewOnly_.store(f.viewOnly);
  noClip_.store(f.noClip);
  if (!args_.self) {
    deps_.input->openSession(id());
    inputOpen_.store(true);
  }
  // The reader acts on messages only after this, and sees the flags above.
  accepted_.store(true, std::memory_order_release);
  return true;
}

void remoteSession::run(const std::function<void()>& started) {
  json::Value a = json::Value::object();
  a["t"] = "accepted";
  a["viewOnly"] = viewOnly_.load();
  a["clipboard"] = !noClip_.load();
  (void)viewer_->write(msgKind::text, json::compact(a), kHandshakeWriteWait);
  if (started) started();
  spawn([this] { watchClipboard(); });
  if (!args_.self) {
    spawn([this] { reportSession(); });
    spawn([this] { tellLocalUse(); });
    if (deps_.sound) spawn([this] { deps_.sound(*this); });
  }
  spawn([this] {
    while (clock_.sleep(done_.first, kPingEvery)) out_.tryPush({msgKind::ping, {}, false});
  });
  spawn([this] { viewLoop(); });
  sendLoop();
  end();
  // The reader has released what the viewer held before the input closes.
  if (reader_.joinable()) reader_.join();
  closeInput();
  tasks_.close();
}

void remoteSession::closeInput() {
  if (inputOpen_.exchange(false)) deps_.input->closeSession(id());
}

void remoteSession::spawn(std::function<void()> fn) { tasks_.spawn(std::move(fn)); }

void remoteSession::sendLoop() {
  for (;;) {
    auto m = out_.pop(done_.first);
    if (!m) return;
    if (auto err = viewer_->write(m->kind, m->data, kViewerWriteWait); !err || m->last) {
      end();
      return;
    }
  }
}

void remoteSession::end() {
  std::call_once(once_, [this] {
    done_.second();
    viewer_->close();
    std::vector<std::shared_ptr<channel>> conns;
    {
      std::lock_guard l(capMu_);
      for (auto& [i, st] : streams_) conns.push_back(st.conn);
    }
    for (auto& c : conns) c->close();
  });
}

void remoteSession::closeWith(std::string_view reason, std::string_view message) {
  (void)viewer_->write(msgKind::text, closedText(reason, message), kHandshakeWriteWait);
  viewer_->close();
}

void remoteSession::endWith(std::string_view reason, std::string_view message) {
  auto [ctx, cancel] = base::withDeadline(done_.first, std::chrono::steady_clock::now() + kEndWithWait);
  base::ScopedCancel sc(cancel);
  if (out_.push(ctx, {msgKind::text, closedText(reason, message), true})) return;
  if (!done_.first.done()) end();
}

void remoteSession::captureFailed() { endWith("capture", kCaptureMessage); }

bool remoteSession::queueText(std::string text) { return out_.push(done_.first, {msgKind::text, std::move(text), false}); }

// --- The viewer reader.

void remoteSession::readViewer() {
  for (;;) {
    auto m = viewer_->read(kViewerReadLimit);
    if (!m) break;
    if (!accepted_.load(std::memory_order_acquire)) continue;
    if (m->kind != msgKind::text) continue;
    auto e = decodeInput(m->data);
    if (!e) continue;
    dispatch(*e);
  }
  releaseHeld();
  if (pads_) pads_->close();
  end();
}

void remoteSession::dispatch(inputEvent& e) {
  const auto& t = e.T;
  if (t == "clip") return setClipboard(e.Text);
  if (t == "multi") {
    wantMulti_.store(true);
    return viewWake_.notify();
  }
  if (t == "screen") return selectView(e.I);
  if (t == "windows") {
    queueText(deps_.screens->windowsMessage());
    return;
  }
  if (t == "keyframe") return toStream(static_cast<int>(e.S), textMessage("keyframe"));
  if (mediaMessage(e)) return;
  if (!isInput(t)) return;
  if (args_.self || viewOnly_.load()) return;
  if (!mayInput(e, deps_.input->localActive())) return;
  if (t == "pad") return pad(e);
  if (t == "focus") return deps_.screens->focusWindow(e.ID);
  if (e.Here) e.stay = true;
  if (auto err = deps_.input->inject(inputRect(e.S), e); !err) {
    deps_.log("remote input: {}", err.error().message());
    return;
  }
  if (t == "key") {
    if (!e.Down) {
      heldKeys_.erase(e.Code);
    } else if (heldKeys_.size() < kHeldKeysMax) {
      heldKeys_.insert(e.Code);
    }
  } else if (e.B >= 0 && e.B <= 2) {
    if (t == "down") heldButtons_.insert(static_cast<int>(e.B));
    if (t == "up") heldButtons_.erase(static_cast<int>(e.B));
  }
}

void remoteSession::releaseHeld() {
  for (const auto& code : heldKeys_) {
    inputEvent e;
    e.T = "key";
    e.Code = code;
    (void)deps_.input->inject(std::nullopt, e);
  }
  for (int b : heldButtons_) {
    inputEvent e;
    e.T = "up";
    e.B = b;
    e.stay = true;
    (void)deps_.input->inject(std::nullopt, e);
  }
  heldKeys_.clear();
  heldButtons_.clear();
}

bool remoteSession::mayInput(inputEvent& e, bool localNow) {
  const auto& t = e.T;
  if (localNow) yielded_.store(true);
  if (!yielded_.load()) return true;
  if (t == "up") {
    e.stay = true;
    return true;
  }
  if ((t == "key" && !e.Down) || (t == "pad" && e.P.empty())) return true;
  if (localNow) return false;
  if (t == "down" || t == "wheel" || t == "focus" || t == "key" || t == "pad") {
    yielded_.store(false);
    return true;
  }
  return false;
}

bool remoteSession::mediaMessage(const inputEvent& e) {
  if (e.T == "ping") {
    json::Value v = json::Value::object();
    v["t"] = "pong";
    v["n"] = e.N;
    queueText(json::compact(v));
    return true;
  }
  if (e.T == "audio") {
    audio_.store(e.On);
    return true;
  }
  if (e.T == "quality") {
    smooth_.store(e.Smooth);
    json::Value v = json::Value::object();
    v["t"] = "quality";
    v["smooth"] = e.Smooth;
    toAllStreams(json::compact(v));
    return true;
  }
  return false;
}

void remoteSession::pad(const inputEvent& e) {
  if (e.I < 0 || e.I >= kPadSlots) return;
  if (!pads_ && !padsRefused_) {
    // A refusal that comes later is told from a task of the session: the
    // caller never waits for the viewer's queue.
    auto p = deps_.input->openPads([this](const base::Error& err) { refusePads(err, true); });
    if (p) {
      pads_ = std::move(*p);
    } else if (!e.P.empty()) {
      refusePads(p.error());
      return;
    }
  }
  if (!pads_) return;
  int slot = static_cast<int>(e.I);
  if (e.P.empty()) return pads_->unplug(slot);
  if (e.P.size() != kPadNumbers) return;
  std::array<int32_t, kPadNumbers> state;
  std::copy(e.P.begin(), e.P.end(), state.begin());
  if (auto err = pads_->update(slot, state); !err) refusePads(err.error());
}

// Said once a session, the first reason; later failures are silent. A
// refusal that comes later, from another thread, is queued from a task of
// the session, so its caller never waits for room.
void remoteSession::refusePads(const base::Error& err, bool later) {
  if (padsRefused_.exchange(true)) return;
  deps_.log("remote controller: {}", err.message());
  json::Value v = json::Value::object();
  v["t"] = "pads";
  v["ok"] = false;
  v["why"] = err.message();
  if (later) {
    spawn([this, text = json::compact(v)]() mutable { queueText(std::move(text)); });
  } else {
    queueText(json::compact(v));
  }
}

// --- Capture streams.

void remoteSession::toStream(int index, std::string_view msg) {
  std::shared_ptr<channel> conn;
  std::shared_ptr<std::mutex> writeMu;
  {
    std::lock_guard l(capMu_);
    auto it = streams_.find(index);
    if (it == streams_.end()) return;
    conn = it->second.conn;
    writeMu = it->second.writeMu;
  }
  // The write (up to 5 s) runs outside capMu, so other capture readers
  // never wait for a slow one; writeMu keeps one socket's writes apart.
  std::lock_guard w(*writeMu);
  (void)conn->write(msgKind::text, msg, kCaptureWriteWait);
}

void remoteSession::toAllStreams(const std::string& msg) {
  std::vector<int> indexes;
  {
    std::lock_guard l(capMu_);
    for (auto& [i, st] : streams_) indexes.push_back(i);
  }
  for (int i : indexes) toStream(i, msg);
}

std::optional<screenRect> remoteSession::inputRect(int64_t s) {
  int index = multi_.load() ? static_cast<int>(s) : 0;
  std::lock_guard l(capMu_);
  auto it = streams_.find(index);
  if (it == streams_.end()) return std::nullopt;
  return it->second.rect;
}

std::vector<remoteSession::streamState> remoteSession::streams() {
  std::vector<streamState> out;
  std::lock_guard l(capMu_);
  for (auto& [i, st] : streams_) out.push_back({i, st.rect, st.active});
  return out;
}

std::vector<int> remoteSession::setActive(const std::map<int, bool>& want) {
  std::vector<int> resumed;
  std::lock_guard l(capMu_);
  for (auto& [i, on] : want) {
    auto it = streams_.find(i);
    if (it == streams_.end()) continue;
    if (on && !it->second.active) {
      it->second.needKey = true;
      resumed.push_back(i);
    }
    it->second.active = on;
  }
  return resumed;
}

void remoteSession::serveCapture(std::unique_ptr<channel> ch, int index) {
  std::shared_ptr<channel> conn(std::move(ch));
  if (index < 0 || index > kMaxStream) {
    conn->close();
    return;
  }
  {
    std::lock_guard l(capMu_);
    // end() closes what is registered; a stream that comes after it isn't.
    // Nor is a second socket for a stream that has one: whoever got there
    // first is the helper, and what a later one sends never reaches the
    // viewer.
    claimed_.erase(index);
    if (done_.first.done() || streams_.contains(index)) {
      conn->close();
      return;
    }
    streams_[index] = capStream{conn, std::nullopt, index == 0, false, std::make_shared<std::mutex>()};
  }
  if (deps_.captureOpened) deps_.captureOpened(*this, index);
  if (index != 0) toStream(index, textMessage("pause"));
  // The main screen's stream too: it connects after the session started,
  // and a viewer that wants smooth says so right after acceptance.
  if (smooth_.load()) toStream(index, R"({"t":"quality","smooth":true})");
  for (;;) {
    auto m = conn->read(kCaptureReadLimit);
    if (!m || done_.first.done()) break;
    if (m->kind == msgKind::binary && !m->data.empty()) {
      if (static_cast<uint8_t>(m->data[0]) != kFrameAudio) {
        passFrame(index, conn, std::move(m->data));
      } else if (index == 0) {
        offerSound(std::move(m->data));
      }
      continue;
    }
    if (m->kind == msgKind::text) {
      auto v = json::parse(m->data);
      if (v && v->is_object() && json::getString(*v, "t") == "thumb") {
        auto gray = base::base64Decode(json::getString(*v, "gray").value_or(""));
        if (!gray) continue;
        auto w = json::getInt(*v, "w").value_or(0), h = json::getInt(*v, "h").value_or(0);
        std::string_view g(reinterpret_cast<const char*>(gray->data()), gray->size());
        auto rect = deps_.screens->matchScreen(g, static_cast<int>(w), static_cast<int>(h));
        if (!rect) continue;
        bool changed = false;
        {
          std::lock_guard l(capMu_);
          auto it = streams_.find(index);
          if (it != streams_.end() && it->second.conn == conn) {
            changed = it->second.rect != rect;
            it->second.rect = rect;
          }
        }
        if (changed) viewWake_.notify();
        continue;
      }
    }
    forwardText(index, m->kind, std::move(m->data));
  }
  {
    std::lock_guard l(capMu_);
    auto it = streams_.find(index);
    if (it != streams_.end() && it->second.conn == conn) streams_.erase(it);
  }
  conn->close();
}

bool remoteSession::hasStream(int index) {
  std::lock_guard l(capMu_);
  return streams_.contains(index);
}

std::shared_ptr<void> remoteSession::claimStream(int index) {
  uint64_t id;
  {
    std::lock_guard l(capMu_);
    if (streams_.contains(index) || claimed_.contains(index)) return nullptr;
    id = nextClaim_++;
    claimed_[index] = id;
  }
  // Ends the claim unless the socket was taken (or another claim followed).
  return std::shared_ptr<void>(this, [self = shared_from_this(), index, id](void*) {
    std::lock_guard l(self->capMu_);
    if (auto it = self->claimed_.find(index); it != self->claimed_.end() && it->second == id) self->claimed_.erase(it);
  });
}

void remoteSession::passFrame(int index, const std::shared_ptr<channel>& conn, std::string frame) {
  {
    std::lock_guard l(capMu_);
    auto it = streams_.find(index);
    if (it == streams_.end() || it->second.conn != conn || !it->second.active) return;
    if (it->second.needKey) {
      if (static_cast<uint8_t>(frame[0]) != kFrameKey) return;
      it->second.needKey = false;
    }
  }
  bool full = false;
  {
    std::lock_guard f(fmtMu_);
    if (multi_.load()) {
      frame.insert(frame.begin() + 1, static_cast<char>(index));
    } else if (index != 0) {
      return;
    }
    if (!out_.tryPush({msgKind::binary, std::move(frame), false})) {
      full = true;
      std::lock_guard l(capMu_);
      auto it = streams_.find(index);
      if (it != streams_.end() && it->second.conn == conn) it->second.needKey = true;
    }
  }
  if (full) spawn([this, index] { toStream(index, textMessage("keyframe")); });
}

// Sound never waits for room: a full queue drops the packet.
void remoteSession::offerSound(std::string frame) {
  if (audio_.load()) out_.tryPush({msgKind::binary, std::move(frame), false});
}

void remoteSession::passSound(std::string_view opus) {
  if (!audio_.load()) return;
  std::string frame;
  frame.reserve(1 + opus.size());
  frame += static_cast<char>(kFrameAudio);
  frame += opus;
  offerSound(std::move(frame));
}

void remoteSession::soundConfig(int sampleRate, int channels) {
  json::Value v = json::Value::object();
  v["t"] = "audio-config";
  v["sampleRate"] = sampleRate;
  v["channels"] = channels;
  forwardText(0, msgKind::text, json::compact(v));
}

void remoteSession::forwardText(int index, msgKind kind, std::string data) {
  // Framed and offered under fmtMu so the switch to multi-stream framing
  // can't come between; the wait for room happens outside it.
  for (;;) {
    {
      std::lock_guard f(fmtMu_);
      std::string msg;
      if (multi_.load()) {
        auto v = json::parse(data);
        if (v && v->is_object()) {
          (*v)["s"] = index;
          msg = json::compact(*v);
        } else {
          msg = data;
        }
      } else if (index != 0) {
        return;
      } else {
        msg = data;
      }
      if (out_.tryPush({kind, std::move(msg), false})) return;
    }
    if (!out_.waitRoom(done_.first)) return;
  }
}

// --- The view.

bool remoteSession::setMulti() {
  for (;;) {
    {
      std::lock_guard f(fmtMu_);
      if (multi_.load() || out_.tryPush({msgKind::text, textMessage("multi"), false})) {
        multi_.store(true);
        return true;
      }
    }
    if (!out_.waitRoom(done_.first)) return false;
  }
}

void remoteSession::selectView(int64_t i) {
  sel_.store(static_cast<int>(std::clamp<int64_t>(i, INT32_MIN, INT32_MAX)));
  viewWake_.notify();
}

void remoteSession::viewChanged() { viewWake_.notify(); }

// The one task that applies the view: whatever asked for it meanwhile
// (choices of the viewer, streams that found their monitor) is applied
// once, with the latest selection.
void remoteSession::viewLoop() {
  while (viewWake_.wait(done_.first)) {
    if (wantMulti_.load() && !setMulti()) return;
    runResolveView();
  }
}

void remoteSession::runResolveView() {
  if (!multi_.load() || !deps_.resolveView) return;
  std::lock_guard v(viewMu_);
  deps_.resolveView(*this);
}

// --- Clipboard.

void remoteSession::watchClipboard() {
  auto first = deps_.clipboard->text();
  std::string last = first ? *first : std::string();
  while (clock_.sleep(done_.first, kClipboardEvery)) {
    auto now = deps_.clipboard->text();
    if (!now || *now == last) continue;
    last = *now;
    std::string in;
    {
      std::lock_guard l(clipMu_);
      in = clipIn_;
    }
    if (last == in || last.empty() || last.size() > kClipMaxBytes || noClip_.load()) continue;
    json::Value v = json::Value::object();
    v["t"] = "clip";
    v["text"] = last;
    if (!queueText(json::compact(v))) return;
  }
}

void remoteSession::setClipboard(const std::string& text) {
  if (text.empty() || text.size() > kClipMaxBytes || noClip_.load()) return;
  {
    std::lock_guard l(clipMu_);
    clipIn_ = text;
  }
  if (auto err = deps_.clipboard->setText(text); !err) deps_.log("remote clipboard: {}", err.error().message());
}

// --- Limits, reports and local use.

void remoteSession::applyLimits() {
  bool vo = deps_.hasFeature("remote-view-only");
  bool nc = deps_.hasFeature("remote-no-clipboard");
  bool oldVO = viewOnly_.exchange(vo);
  bool oldNC = noClip_.exchange(nc);
  if (oldVO == vo && oldNC == nc) return;
  json::Value v = json::Value::object();
  v["t"] = "limits";
  v["viewOnly"] = vo;
  v["clipboard"] = !nc;
  queueText(json::compact(v));
}

void remoteSession::reportSession() {
  do {
    applyLimits();
    auto reason = deps_.report(id(), args_.req.Name, "on");
    if (reason && !reason->empty()) {
      bool limit = *reason == "limit";
      deps_.emit("remote:ended", json::compact(json::Value(limit ? kLimitEvent : kAdminEvent)));
      if (limit) {
        endWith("limit", kLimitMessage);
      } else {
        endWith("admin", kAdminMessage);
      }
    }
  } while (clock_.sleep(done_.first, kReportEvery));
  (void)deps_.report(id(), args_.req.Name, "off");
}

void remoteSession::tellLocalUse() {
  bool sentLocal = false, sentHidden = false;
  while (clock_.sleep(done_.first, kLocalUseEvery)) {
    if (deps_.input->localActive()) yielded_.store(true);
    bool local = yielded_.load();
    if (local != sentLocal) {
      json::Value v = json::Value::object();
      v["t"] = "local";
      v["active"] = local;
      if (!queueText(json::compact(v))) return;
      sentLocal = local;
    }
    bool hidden = deps_.input->cursorHidden();
    if (hidden != sentHidden) {
      json::Value v = json::Value::object();
      v["t"] = "cursor";
      v["hidden"] = hidden;
      if (!queueText(json::compact(v))) return;
      sentHidden = hidden;
    }
  }
}

}  // namespace vintrel::remotedesk
