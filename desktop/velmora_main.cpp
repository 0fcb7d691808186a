// Velmora: the desktop app. It drives the node service through its local
// API and shows the embedded front end in a window of its own.
#include <sys/prctl.h>

#include <cstring>

#include "base/version.h"
#include "desktop/app.h"
#include "desktop/browser.h"
#include "desktop/remote_host.h"
#include "desktop/window_gtk.h"

#ifndef VELMORA_DASHBOARD_URL
#define VELMORA_DASHBOARD_URL "https://control.velmora.net/dashboard"
#endif

int main(int argc, char** argv) {
  using namespace vintrel::desktop;
  // Before anything else: from here on no other program of this user may
  // trace the app or read its memory (the node's private key passes
  // through it). The service gives the app's rights only to an app that
  // did this, and never to one started for automation.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  WindowOptions wo;
  wo.version = vintrel::base::programVersion();
  wo.cpuPainting = paintOnTheCPUWhereGLIsSoftware();
  AppOptions o;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--automation") == 0) wo.automation = true;
    // Approver keys for another relying party (a test coordination server).
    if (std::strcmp(argv[i], "--approvals-host") == 0 && i + 1 < argc) o.approvalsHost = argv[++i];
  }

  o.dashboardURL = VELMORA_DASHBOARD_URL;
  o.openBrowser = openBrowser;
  o.notifier = sessionNotifier();
  // The host starts from the app's watcher, which runs once the app exists.
  App* self = nullptr;
  o.startRemoteHost = [&self](const std::string& ipv4, bool remoteSelf) {
    return startMeshHost(*self, ipv4, remoteSelf);
  };
  App app(std::move(o));
  self = &app;
  int status = runWindow(app, wo, argv[0]);
  if (status != 0) app.logf()("the window ended with status {}", status);
  return status;
}
