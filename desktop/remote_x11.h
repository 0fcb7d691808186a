// This computer's side of a remote-desktop session on X11: the viewer's
// input injected through XTest (or the session's input helper), the local
// user seen through XInput2, the cursor probe, virtual controllers, the
// monitors and windows offered to the viewer, and the multi-screen view.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "desktop/local_client.h"
#include "remotedesk/session.h"
#include "x11desk/screens.h"
#include "x11desk/session.h"

namespace vintrel::desktop {

struct x11DeskDeps {
  std::string display;  // "" means $DISPLAY
  base::Logger log;
  // The service's input helper for one session (POST input-helper); ends
  // early when ctx does.
  std::function<base::Result<HelperAddr>(const base::Context& ctx)> inputHelper;
  // The controllers' device ("/dev/uinput").
  std::string uinputPath = "/dev/uinput";
};

// Why this computer's session can't be controlled (a Wayland session), from
// this process's environment, naming this computer as machine (its name for
// a viewer); empty when it can.
std::string remoteProblem(std::string_view machine = x11desk::kThisComputer);

// The capture helpers as the view uses them: whether stream s's helper is
// still starting, and starting it for the session. Unset: none started.
struct viewHelpers {
  std::function<bool(int s)> running;
  std::function<base::Status(int s, remotedesk::remoteSession& session)> start;
  // Stream s's helpers never connected: it isn't started again.
  std::function<bool(int s)> gaveUp;
};

// Applies the view of the monitors ds to session s: pauses, resumes, starts
// helpers and tells the viewer the "view".
void applyView(remotedesk::remoteSession& s, const std::vector<x11desk::display>& ds, const viewHelpers& h,
               const base::Logger& log);

class x11Desk {
 public:
  // Never fails: what can't be reached is logged and left out (no
  // injection, no screens), and the sessions go on.
  static std::unique_ptr<x11Desk> open(x11DeskDeps d);
  virtual ~x11Desk() = default;
  virtual remotedesk::inputPath& input() = 0;
  virtual remotedesk::screenSet& screens() = 0;
  // Chooses the shown streams of a session that handles several: pauses,
  // resumes, starts helpers and tells the viewer the "view".
  virtual void resolveView(remotedesk::remoteSession& s, const viewHelpers& h) = 0;
  // The monitors in RandR order; empty without a display.
  virtual std::vector<x11desk::display> displays() = 0;
};

}  // namespace vintrel::desktop
