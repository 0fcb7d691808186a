// The messages the page posts to the program: a call of a bound method of
// App, or the start of a window drag from the page's title bar.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::desktop {

struct PageMessage {
  enum class Kind { call, drag };
  Kind kind = Kind::call;
  std::string method;
  base::json::Value args = base::json::Value::array();
};

// {"call": name, "args": [...]} or {"drag": true}, as JSON text.
base::Result<PageMessage> parsePageMessage(std::string_view text);

}  // namespace vintrel::desktop
