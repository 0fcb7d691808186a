// The bound methods of App by name, as the page calls them: the arguments
// come as a JSON list, the result goes back as JSON, and a failure as its
// text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::desktop {

class App;

// The names of every bound method, in the order of the app's table.
const std::vector<std::string>& boundMethods();

// Calls one bound method. An unknown name or arguments of the wrong number
// or kind fail with a sentence that names the method.
base::Result<base::json::Value> callBound(App& app, std::string_view method, const base::json::Value& args);

}  // namespace vintrel::desktop
