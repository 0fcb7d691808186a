#include "remotedesk/protocol.h"

#include <cstdint>

#include "base/json.h"

namespace vintrel::remotedesk {

namespace json = base::json;

std::optional<inputEvent> decodeInput(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  auto t = v->find("t");
  if (t == v->end() || !t->is_string()) return std::nullopt;
  inputEvent e;
  e.T = t->get<std::string>();
  e.X = json::getDouble(*v, "x").value_or(0);
  e.Y = json::getDouble(*v, "y").value_or(0);
  e.B = json::getInt(*v, "b").value_or(0);
  e.DX = json::getDouble(*v, "dx").value_or(0);
  e.DY = json::getDouble(*v, "dy").value_or(0);
  e.Code = json::getString(*v, "code").value_or("");
  e.Down = json::getBool(*v, "down").value_or(false);
  e.Raw = json::getBool(*v, "raw").value_or(false);
  e.Text = json::getString(*v, "text").value_or("");
  e.ID = json::getUint(*v, "id").value_or(0);
  e.S = json::getInt(*v, "s").value_or(0);
  e.I = json::getInt(*v, "i").value_or(0);
  e.Here = json::getBool(*v, "here").value_or(false);
  e.N = json::getInt(*v, "n").value_or(0);
  e.Smooth = json::getBool(*v, "smooth").value_or(false);
  e.On = json::getBool(*v, "on").value_or(false);
  if (auto p = v->find("p"); p != v->end() && p->is_array()) {
    for (const auto& n : *p) {
      if (!n.is_number_integer()) return std::nullopt;
      if (n.is_number_unsigned() && n.get<uint64_t>() > INT32_MAX) return std::nullopt;
      auto x = n.get<int64_t>();
      if (x < INT32_MIN || x > INT32_MAX) return std::nullopt;
      e.P.push_back(static_cast<int32_t>(x));
    }
  }
  return e;
}

}  // namespace vintrel::remotedesk
