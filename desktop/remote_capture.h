// The capture side of the app's remote-desktop host on this system: every
// stream of a session, the main screen's (stream 0) included, comes from a
// Chromium helper running the capture page from the host's local capture
// server. The main window only asks for stream 0; the view starts the
// others. Each session has its own helpers, all stopped when it ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/tasks.h"
#include "remotedesk/session.h"
#include "x11desk/helpers.h"
#include "x11desk/screens.h"

namespace vintrel::desktop {

// Where the helpers' browser profiles go: "Velmora/capture" in the user's
// local state folder ($XDG_STATE_HOME, else ~/.local/state); empty without
// either.
std::string captureProfileRoot(const std::function<std::string(const char*)>& env);

struct captureDeps {
  // The host's capture page ("http://127.0.0.1:port/capture.html?token=...").
  std::string pageURL;
  // Program, profile root, environment, clock and log of the helpers.
  x11desk::helperOptions helpers;
  // The monitors in RandR order.
  std::function<std::vector<x11desk::display>()> displays;
  // The host's running session, if any.
  std::function<std::shared_ptr<remotedesk::remoteSession>()> session;
  base::Logger log;
};

class remoteCapture {
 public:
  explicit remoteCapture(captureDeps d);
  ~remoteCapture();  // stops every helper
  remoteCapture(const remoteCapture&) = delete;
  remoteCapture& operator=(const remoteCapture&) = delete;

  // The main window asks for stream 0 of session id: its helper starts
  // unless it runs. Nothing happens for a session that isn't running.
  base::Status startMain(const std::string& id);

  // What the view uses: whether stream index's helper of the running
  // session is on its way, and starting it for session s.
  bool running(int index);
  bool gaveUp(int index);
  base::Status start(int index, remotedesk::remoteSession& s);

  // The session's hook for a capture socket's arrival; the host's hook for
  // the capture page.
  void opened(remotedesk::remoteSession& s, int index);
  // A browser fetched the capture page for stream index (the helper is up).
  void pageLoaded(remotedesk::remoteSession& s, int index);
  // Stream index's page failed: its helper is stopped and the view
  // resolved again (for stream 0, the session ends).
  void pageFailed(remotedesk::remoteSession& s, int index, const std::string& why);

  // The helper of stream index of the running session (tests), -1 if none.
  pid_t helperPid(int index);

 private:
  struct sessionHelpers;
  std::shared_ptr<sessionHelpers> helpersFor(const std::string& id);
  std::string url(const std::string& id, int index) const;
  void gone(const std::weak_ptr<remotedesk::remoteSession>& w, int index);
  bool helperGaveUp(const std::string& id);

  captureDeps d_;
  std::mutex mu_;
  std::shared_ptr<sessionHelpers> cur_;
  base::TaskGroup tasks_;
};

}  // namespace vintrel::desktop
