#include "desktop/bindings.h"

#include "base/text.h"
#include "desktop/app.h"

namespace vintrel::desktop {

namespace json = base::json;
using json::Value;

base::Result<std::string> Args::str(size_t i) const {
  VASSIGN(const Value* v, at(i));
  if (!v->is_string()) return bad(i, "a text");
  return v->get<std::string>();
}

base::Result<bool> Args::flag(size_t i) const {
  VASSIGN(const Value* v, at(i));
  if (!v->is_boolean()) return bad(i, "true or false");
  return v->get<bool>();
}

base::Result<int64_t> Args::integer(size_t i) const {
  VASSIGN(const Value* v, at(i));
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == double(int64_t(d))) return int64_t(d);
  }
  return bad(i, "a whole number");
}

base::Result<std::vector<std::string>> Args::strings(size_t i) const {
  VASSIGN(const Value* v, at(i));
  std::vector<std::string> out;
  if (!v->is_array()) return bad(i, "a list of texts");
  for (const auto& e : *v) {
    if (!e.is_string()) return bad(i, "a list of texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<const Value*> Args::at(size_t i) const {
  if (i >= list_.size()) return base::failf("{} takes more arguments", method_);
  return &list_[i];
}

std::unexpected<base::Error> Args::bad(size_t i, std::string_view what) const {
  return base::failf("{}: argument {} must be {}", method_, i + 1, what);
}

std::vector<std::string> boundMethods(const App& app) {
  std::vector<std::string> n;
  for (const auto& b : app.bound()) n.push_back(b.name);
  return n;
}

base::Result<Value> callBound(App& app, std::string_view method, const Value& args) {
  const Bound* b = app.findBound(method);
  if (!b) return base::failf("App has no method {}", base::quote(method));
  if (!args.is_array() || args.size() != b->args)
    return base::failf("{} takes {} argument{}", b->name, b->args, b->args == 1 ? "" : "s");
  return b->call(Args(b->name, args));
}

}  // namespace vintrel::desktop
