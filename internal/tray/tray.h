// The tray itself: the 2 s poll of the service's status, the rule that
// rebuilds the menu only when its view changed and never while it is open,
// the first run after an install, and what each click does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/tasks.h"
#include "localapi/routes.h"
#include "tray/local_call.h"
#include "tray/menu.h"
#include "tray/view.h"

namespace vintrel::tray {

inline constexpr auto kPollPeriod = std::chrono::seconds(2);

// The notification-area icon and its menu (the D-Bus layer; tests put a
// fake in its place). Called on the tray's main thread only.
class Facility {
 public:
  virtual ~Facility() = default;
  // Replaces icon, tooltip and menu.
  virtual void show(const Menu& m) = 0;
  // True while the user has the menu (or one of its submenus) open.
  virtual bool menuOpen() const = 0;
  virtual void copyText(const std::string& text) = 0;
  // Ends the main loop.
  virtual void quit() = 0;
};

struct TrayOptions {
  Facility* ui = nullptr;
  Caller call;
  // Runs fn on the main thread (where the facility lives).
  std::function<void(std::function<void()> fn)> post;
  std::function<void(const std::string& target)> openApp;
  std::function<void(const std::string& url)> openURL;
  // What "Open Velmora" starts (empty: no such item), read at every rebuild.
  std::function<std::string()> appTarget;
  std::function<bool()> justInstalled;
  std::function<void()> markInstallSeen;
  // One line for standard error.
  std::function<void(const std::string& line)> logf;
  std::string dashboardURL;
  base::Clock* clock = nullptr;  // none: the real clock
};

class Tray {
 public:
  explicit Tray(TrayOptions o);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The poll loop: the first poll at once, then one every period until ctx
  // ends. Polls that fell due during a slow one are not made up.
  void run(const base::Context& ctx);
  // One GET of the status.
  View poll() const;

  // Main thread: one poll's result. Rebuilds when the view's key differs
  // from the last rebuild's and the menu is closed; an open menu is rebuilt
  // at the first poll after it closed.
  void onView(const View& v);
  // Main thread: a click on an item of the menu shown; ids of menus
  // replaced since are ignored.
  void onClick(int32_t id);

  // Menus shown so far.
  uint64_t generation() const { return generation_; }
  // Waits for the actions started so far.
  void waitTasks() { tasks_.wait(); }

 private:
  void start(const Action& a);
  void login();
  void logError(const base::Error& e) const;

  TrayOptions o_;
  // Main thread only.
  std::string lastKey_;
  bool keySet_ = false;
  uint64_t generation_ = 0;
  int32_t nextId_ = 1;  // 0 is the menu's root
  std::map<int32_t, Action> actions_;
  // Decided once when polling starts, settled by the first poll that brings a state.
  std::atomic<bool> firstRunPending_{false};
  // Actions of clicks and the login of a first run.
  base::TaskGroup tasks_;
};

// Numbers every item from next on (children after their parent); the next
// free number.
int32_t numberItems(std::vector<Item>& items, int32_t next);

}  // namespace vintrel::tray
