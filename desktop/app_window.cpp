#include "desktop/app_window.h"

#include <algorithm>
#include <sstream>

namespace vintrel::desktop {

using base::json::Value;

WindowFeature::WindowFeature(App& app) : app_(app) {
  app.bind(bindMethod("Copy", this, &WindowFeature::Copy));
  app.bind(bindMethod("Platform", this, &WindowFeature::Platform));
  app.bind(bindMethod("Minimise", this, &WindowFeature::Minimise));
  app.bind(bindMethod("Close", this, &WindowFeature::Close));
  app.bind(bindMethod("Focus", this, &WindowFeature::Focus));
  app.bind(bindMethod("RemoteView", this, &WindowFeature::RemoteView));
  app.bind(bindMethod("RemoteFit", this, &WindowFeature::RemoteFit));
  app.bind(bindMethod("RemoteFullscreen", this, &WindowFeature::RemoteFullscreen));
  app.bind(bindMethod("RemotePermissions", this, &WindowFeature::RemotePermissions));
  app.bind(bindMethod("AskPermission", this, &WindowFeature::AskPermission));
  app.bind(bindMethod("ReopenApp", this, &WindowFeature::ReopenApp));
}

base::Status WindowFeature::Copy(const std::string& text) { return app_.shell().setClipboardText(text); }
std::string WindowFeature::Platform() { return "linux"; }
void WindowFeature::Minimise() { app_.shell().minimise(); }
void WindowFeature::Close() { app_.shell().quit(); }

void WindowFeature::Focus() {
  app_.show();
  if (!app_.shell().centreOnPointer()) app_.shell().centre();
  app_.shell().setKeepAbove(true);
  bool later = app_.runTask([this] {
    if (app_.clock().sleep(app_.ctx(), kFocusAbove)) app_.shell().setKeepAbove(false);
  });
  // Never left above the others for good.
  if (!later) app_.shell().setKeepAbove(false);
}

std::pair<int32_t, int32_t> centreOn(int32_t workX, int32_t workY, int32_t workW, int32_t workH, int32_t winW,
                                     int32_t winH) {
  int32_t x = workX + (workW - winW) / 2;
  int32_t y = workY + (workH - winH) / 2;
  return {x, std::max(y, workY)};
}

std::pair<int32_t, int32_t> fitWorkArea(int32_t workW, int32_t workH, int32_t width, int32_t height, int32_t minW,
                                        int32_t minH) {
  auto fit = [](int32_t want, int32_t area, int32_t least) {
    return area > 0 ? std::min(want, std::max(area, least)) : want;
  };
  return {fit(width, workW, minW), fit(height, workH, minH)};
}

void WindowFeature::RemoteView(bool on) {
  if (on) {
    app_.shell().setMinSize(kViewerMinWidth, kViewerMinHeight);
    app_.shell().setSize(kViewerWidth, kViewerHeight);
  } else {
    app_.shell().setFullscreen(false);
    app_.shell().setSize(kAppWidth, kAppHeight);
    app_.shell().setMinSize(kAppMinWidth, kAppMinHeight);
  }
  app_.shell().centre();
}

std::optional<std::pair<int, int>> remoteFitSize(const std::vector<Screen>& screens, int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || screens.empty()) return std::nullopt;
  const Screen* s = nullptr;
  for (const auto& c : screens)
    if (!s && c.current) s = &c;
  for (const auto& c : screens)
    if (!s && c.primary) s = &c;
  if (!s) s = &screens.front();
  // 44 is the page's title bar and 2 its border.
  double f = std::min({0.94 * s->width / double(width), (0.9 * s->height - 44 - 2) / double(height), 1.0});
  return std::pair<int, int>{int(double(width) * f) + 2, int(double(height) * f) + 46};
}

void WindowFeature::RemoteFit(int64_t width, int64_t height) {
  if (width <= 0 || height <= 0 || app_.shell().fullscreenOrMaximised()) return;
  auto size = remoteFitSize(app_.shell().screens(), width, height);
  if (!size) return;
  app_.shell().setSize(size->first, size->second);
  app_.shell().centre();
}

void WindowFeature::RemoteFullscreen(bool on) { app_.shell().setFullscreen(on); }

Value WindowFeature::RemotePermissions() { return nullptr; }
base::Status WindowFeature::AskPermission(const std::string&) { return base::failf("nothing to allow on this system"); }
base::Status WindowFeature::ReopenApp() { return base::failf("nothing to reopen for"); }

bool softwareGLOnly(const std::vector<std::string>& deviceExtensions) {
  auto software = [](const std::string& extensions) {
    std::istringstream words(extensions);
    for (std::string w; words >> w;)
      if (w == "EGL_MESA_device_software") return true;
    return false;
  };
  return !deviceExtensions.empty() && std::ranges::all_of(deviceExtensions, software);
}

}  // namespace vintrel::desktop
