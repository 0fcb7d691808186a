// vintrel-tray: the Velmora icon in the desktop's notification area. It
// follows the node service through the local API and offers its everyday
// controls; quitting it leaves the tunnel to the service.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "tray/launch.h"
#include "tray/local_call.h"
#include "tray/paths.h"
#include "tray/sni.h"
#include "tray/tray.h"

using namespace vintrel;

int main(int argc, char** argv) {
  // The clipboard needs a display; everything else works without one.
  gtk_init_check(&argc, &argv);
  auto logf = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  auto [life, stop] = base::withCancel(base::Context::background());

  tray::Paths paths = tray::Paths::fromEnvironment(std::getenv);
  tray::LocalCall call;
  call.life = life;

  tray::Tray* core = nullptr;
  tray::StatusNotifier icon({.onClick = [&core](int32_t id) { core->onClick(id); }, .logf = logf});
  tray::Tray t({
      .ui = &icon,
      .call = call,
      .post = &tray::StatusNotifier::post,
      .openApp = &tray::openApp,
      .openURL = &tray::openURL,
      .appTarget = [paths] { return paths.appTarget(); },
      .justInstalled = [paths] { return paths.justInstalled(); },
      .markInstallSeen = [paths] { paths.markInstallSeen(); },
      .logf = logf,
      .dashboardURL = VELMORA_DASHBOARD_URL,
  });
  core = &t;

  if (auto r = icon.start(); !r) {
    std::fprintf(stderr, "vintrel-tray: %s\n", r.error().what());
    return 1;
  }
  icon.showIcon();
  std::jthread poller([&t, life] { t.run(life); });
  icon.run();
  // Exit: stop polling and let the actions in flight end.
  stop();
  poller.join();
  t.waitTasks();
  return 0;
}
