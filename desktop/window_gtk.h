// The app's window: GTK 3 with a WebKitGTK 4.1 web view showing the
// embedded front end from the app's own URI scheme, the page's bridge to
// App, and the single-instance rule.
#pragma once

#include <string>

namespace vintrel::desktop {

class App;

inline constexpr char kAppID[] = "com.velmora.app";
inline constexpr char kTitle[] = "Velmora";

struct WindowOptions {
  // Started by WebKitWebDriver (--automation): the session drives the
  // window's own web view.
  bool automation = false;
  std::string version;
  // The page paints, and draws its 2D canvases, on the CPU
  // (paintOnTheCPUWhereGLIsSoftware chose it).
  bool cpuPainting = false;
};

// Where the machine's only GL is a software rasterizer, has WebKit's web
// processes paint on the CPU (their compositor still draws through GL);
// whether it did. It sets the environment they inherit, so it runs before
// the app starts any thread.
bool paintOnTheCPUWhereGLIsSoftware();

// Runs the window until the app quits; the process's exit status. A second
// launch hands over to the running instance (which shows its window) and
// returns at once.
int runWindow(App& app, const WindowOptions& opts, const char* argv0);

}  // namespace vintrel::desktop
