#include "desktop/remote_capture.h"

#include <fmt/format.h>

#include "base/json.h"

namespace vintrel::desktop {

namespace {

// What the viewer, at the other computer, reads when this one can't start
// its capture.
constexpr char kNoChromiumMessage[] =
    "The screen there couldn't be captured: Chromium isn't installed there. Someone at that computer can install it "
    "with \"sudo apt install chromium\".";

}  // namespace

std::string captureProfileRoot(const std::function<std::string(const char*)>& env) {
  std::string state = env("XDG_STATE_HOME");
  if (state.empty() || state[0] != '/') {
    std::string home = env("HOME");
    if (home.empty()) return "";
    state = home + "/.local/state";
  }
  return state + "/Velmora/capture";
}

// The helpers of one session; they go when the session ends.
struct remoteCapture::sessionHelpers {
  std::string id;
  std::unique_ptr<x11desk::Helpers> helpers;
};

remoteCapture::remoteCapture(captureDeps d) : d_(std::move(d)) {}

remoteCapture::~remoteCapture() {
  // Each session's waiter stops its helpers, and waits for their threads,
  // once the session has ended (the host ends its sessions before it lets
  // this go).
  tasks_.close();
  std::lock_guard l(mu_);
  cur_.reset();
}

std::string remoteCapture::url(const std::string& id, int index) const {
  return fmt::format("{}&id={}&screen={}", d_.pageURL, id, index);
}

std::shared_ptr<remoteCapture::sessionHelpers> remoteCapture::helpersFor(const std::string& id) {
  std::lock_guard l(mu_);
  if (cur_ && cur_->id == id) return cur_;
  auto s = d_.session ? d_.session() : nullptr;
  if (!s || s->id() != id || s->done().done()) return nullptr;
  auto hs = std::make_shared<sessionHelpers>();
  hs->id = id;
  x11desk::helperOptions o = d_.helpers;
  std::weak_ptr<remotedesk::remoteSession> w = s;
  o.gone = [this, w](int index) { gone(w, index); };
  hs->helpers = std::make_unique<x11desk::Helpers>(std::move(o));
  cur_ = hs;
  bool watched = tasks_.spawn([this, hs, s] {
    s->done().wait();
    {
      std::lock_guard g(mu_);
      if (cur_ == hs) cur_.reset();
    }
    // A helper's end may be on its way through this capture now (stream
    // 0's relaunch), holding hs: this waits for it, so the helpers are let
    // go here and the capture can't go before them.
    hs->helpers->close();
  });
  if (!watched) {
    cur_.reset();
    return nullptr;
  }
  return hs;
}

void remoteCapture::gone(const std::weak_ptr<remotedesk::remoteSession>& w, int index) {
  auto s = w.lock();
  if (!s || s->done().done()) return;
  if (index != 0) {
    // Another helper (or the same number again) may now be tried.
    s->viewChanged();
    return;
  }
  // Stream 0 is launched again like the others, when its relaunch is due
  // (gone comes again then); the session ends only once it gave up.
  if (helperGaveUp(s->id())) d_.log("remote desktop: the main screen's capture ended; ending the session");
  (void)startMain(s->id());
}

bool remoteCapture::helperGaveUp(const std::string& id) {
  std::lock_guard l(mu_);
  return cur_ && cur_->id == id && cur_->helpers->gaveUp(0);
}

base::Status remoteCapture::startMain(const std::string& id) {
  auto hs = helpersFor(id);
  if (!hs) return {};
  auto displays = d_.displays ? d_.displays() : std::vector<x11desk::display>{};
  if (auto st = hs->helpers->start(0, url(id, 0), x11desk::captureSource(0, displays)); !st) {
    // The session ended meanwhile.
    if (st.error().is(x11desk::ErrHelpersClosed)) return {};
    d_.log("remote: capture helper 0: {}", st.error().message());
    if (auto s = d_.session ? d_.session() : nullptr; s && s->id() == id) {
      if (st.error().is(x11desk::ErrNoChromium)) {
        s->endWith("capture", kNoChromiumMessage);
      } else {
        s->captureFailed();
      }
    }
    return st;
  }
  return {};
}

bool remoteCapture::running(int index) {
  std::lock_guard l(mu_);
  return cur_ && cur_->helpers->running(index);
}

bool remoteCapture::gaveUp(int index) {
  std::lock_guard l(mu_);
  return cur_ && cur_->helpers->gaveUp(index);
}

base::Status remoteCapture::start(int index, remotedesk::remoteSession& s) {
  auto hs = helpersFor(s.id());
  if (!hs || s.done().done()) return base::fail(base::Error("the session has ended"));
  auto displays = d_.displays ? d_.displays() : std::vector<x11desk::display>{};
  return hs->helpers->start(index, url(s.id(), index), x11desk::captureSource(index, displays));
}

void remoteCapture::opened(remotedesk::remoteSession& s, int index) {
  std::lock_guard l(mu_);
  if (cur_ && cur_->id == s.id()) cur_->helpers->connected(index);
}

void remoteCapture::pageLoaded(remotedesk::remoteSession& s, int index) {
  std::lock_guard l(mu_);
  if (cur_ && cur_->id == s.id()) cur_->helpers->loaded(index);
}

void remoteCapture::pageFailed(remotedesk::remoteSession& s, int index, const std::string& why) {
  std::lock_guard l(mu_);
  if (cur_ && cur_->id == s.id()) cur_->helpers->failed(index, why);
}

pid_t remoteCapture::helperPid(int index) {
  std::lock_guard l(mu_);
  return cur_ ? cur_->helpers->pidOf(index) : -1;
}


}  // namespace vintrel::desktop
