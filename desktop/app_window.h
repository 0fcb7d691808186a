// The window's own methods: its modes and sizes, focus, minimise and close,
// the clipboard's text, the platform.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app.h"

namespace vintrel::desktop {

class WindowFeature final : public Feature {
 public:
  explicit WindowFeature(App& app);

  // -- bound methods --
  base::Status Copy(const std::string& text);
  std::string Platform();
  void Minimise();
  void Close();
  void Focus();
  void RemoteView(bool on);
  void RemoteFit(int64_t width, int64_t height);
  void RemoteFullscreen(bool on);
  base::json::Value RemotePermissions();
  base::Status AskPermission(const std::string& id);
  base::Status ReopenApp();

 private:
  App& app_;
};

// Where a window of the given size goes to be centred on a work area: x
// centred (not clamped), y centred but not above the area's top.
std::pair<int32_t, int32_t> centreOn(int32_t workX, int32_t workY, int32_t workW, int32_t workH, int32_t winW,
                                     int32_t winH);
// The size of a window asked for width x height on a work area of workW x
// workH: no larger than the area, nor below the window's minimum (an
// area of 0 bounds nothing).
std::pair<int32_t, int32_t> fitWorkArea(int32_t workW, int32_t workH, int32_t width, int32_t height, int32_t minW,
                                        int32_t minH);
// The window size that shows a viewed screen of width x height on the
// screens given; nullopt when nothing is to be done.
std::optional<std::pair<int, int>> remoteFitSize(const std::vector<Screen>& screens, int64_t width, int64_t height);
// Whether the machine's only GL is a software rasterizer, from the
// extension strings of its EGL devices (none listed: not known, false).
// There the page paints on the CPU: WebKit's GPU painting would run the
// rasterizer from several painting threads beside the compositor's, no
// faster than the CPU path, and Mesa's llvmpipe faults under it on a
// loaded machine, taking the page's web process down. Its 2D canvases are
// drawn on the CPU too: drawn on the GPU, the viewer's decoded frames broke
// Skia's GPU resource cache in the web process there.
bool softwareGLOnly(const std::vector<std::string>& deviceExtensions);

}  // namespace vintrel::desktop
