// Desktop notifications (org.freedesktop.Notifications on the session bus).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::desktop {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sets notifications up: fails when the notification service can't be
  // reached.
  virtual base::Status init() = 0;
  // Shows one notification; id is the app's own name for it, handed to the
  // click handler together with data.
  virtual base::Status send(const std::string& id, const std::string& title, const std::string& body,
                            const base::json::Value& data) = 0;
  // Called when the user clicks one, on the thread of the default main
  // context (the window's): it must not block.
  std::function<void(const std::string& id, const base::json::Value& data)> onClick;
};

// The notifier of the user's session bus.
std::shared_ptr<Notifier> sessionNotifier();

}  // namespace vintrel::desktop
