// The notification-area icon on Linux desktops: a StatusNotifierItem on the
// session bus with a menu of our own (com.canonical.dbusmenu), so that the
// tray knows when the menu is open. Runs on the main loop of the thread
// that calls run().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "tray/tray.h"

namespace vintrel::tray {

inline constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
inline constexpr char kItemPath[] = "/StatusNotifierItem";
inline constexpr char kMenuPath[] = "/MenuBar";

class StatusNotifier final : public Facility {
 public:
  struct Options {
    // A click on an item (main thread).
    std::function<void(int32_t id)> onClick;
    std::function<void(const std::string& line)> logf;
  };
  explicit StatusNotifier(Options o);
  ~StatusNotifier() override;

  // Connects to the session bus, takes a name, shows the grey icon with the
  // tooltip "Velmora" and an empty menu, and registers with the host as
  // soon as there is one.
  base::Status start();
  // The main loop, until quit().
  void run();
  // Runs fn on the main loop.
  static void post(std::function<void()> fn);

  // The promotion passes: a little after start, and once more later, make
  // sure the host lists the icon; the host may start after the tray.
  void showIcon();

  void show(const Menu& m) override;
  bool menuOpen() const override;
  void copyText(const std::string& text) override;
  void quit() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vintrel::tray
