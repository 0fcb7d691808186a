#include "desktop/bridge.h"

namespace vintrel::desktop {

namespace json = base::json;

base::Result<PageMessage> parsePageMessage(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return base::failf("the page sent something that isn't a message");
  PageMessage m;
  if (json::boolOr(*v, "drag")) {
    m.kind = PageMessage::Kind::drag;
    return m;
  }
  auto method = json::getString(*v, "call");
  if (!method || method->empty()) return base::failf("the page sent a message without a method");
  m.method = *method;
  if (const json::Value* a = json::getMember(*v, "args")) {
    if (!a->is_array()) return base::failf("{}: the arguments must be a list", m.method);
    m.args = *a;
  }
  return m;
}

}  // namespace vintrel::desktop
