// The tray's menu as data: what render() makes of one view, and what each
// item does when clicked. The D-Bus layer shows it; the tray runs the
// actions; tests read both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tray/view.h"

namespace vintrel::tray {

inline constexpr char kDefaultTooltip[] = "Velmora";

enum class ActionKind {
  None,
  Call,     // a local API request: method, path, body
  Copy,     // puts text on the clipboard
  OpenApp,  // starts the desktop app at text
  OpenURL,  // opens the web address text
  Login,    // asks the service for a login page and opens it
  Quit,
};

struct Action {
  ActionKind kind = ActionKind::None;
  std::string method;
  std::string path;
  std::optional<base::json::Value> body;
  std::string text;

  static Action call(std::string method, std::string path, std::optional<base::json::Value> body = std::nullopt);
  static Action of(ActionKind kind, std::string text = {});
};

enum class ItemKind { Normal, Check, Separator };

struct Item {
  int32_t id = 0;  // given when the menu is shown; never reused
  ItemKind kind = ItemKind::Normal;
  std::string title;
  std::string tooltip;
  bool enabled = true;
  bool checked = false;
  std::vector<Item> children;  // not empty: a submenu
  Action action;
};

// The icon: the colour cross only while connected; the themed icon name
// says the state for desktops whose theme draws it.
struct Icon {
  bool colour = false;
  std::string name;
};

struct Menu {
  Icon icon;
  std::string tooltip;
  std::vector<Item> items;
};

struct RenderEnv {
  std::string appTarget;     // what "Open Velmora" starts; empty: no such item
  std::string dashboardURL;  // the admin console
};

Menu render(const View& v, const RenderEnv& env);

// A title as the menu protocol reads it: "_" marks an access key there, so
// a name's own underscores are doubled.
std::string menuLabel(const std::string& title);

// The item with this id anywhere in items, or nullptr.
const Item* findItem(const std::vector<Item>& items, int32_t id);
// The first item titled title anywhere in items (tests and logs), or nullptr.
const Item* findTitled(const std::vector<Item>& items, const std::string& title);

}  // namespace vintrel::tray
