#include "client/json_file.h"

#include "base/files.h"

namespace vintrel::client {

namespace json = base::json;

base::Result<std::optional<json::Value>> readJSONValue(const std::string& path) {
  auto data = base::readFile(path);
  if (!data) {
    if (data.error().is(base::ErrNotFound)) return std::optional<json::Value>();
    return base::fail(std::move(data).error());
  }
  auto v = json::parse(*data);
  if (!v) return base::fail(std::move(v).error().wrap(path));
  if (v->is_null()) return std::optional<json::Value>(json::Value::object());
  if (!v->is_object()) return base::failf("{}: holds a JSON {}, not an object", path, v->type_name());
  return std::optional<json::Value>(std::move(*v));
}

base::Status writeJSONValue(const std::string& path, const json::Value& v) {
  return writeFileAtomic(path, json::indented(v));
}

base::Status writeFileAtomic(const std::string& path, std::string_view data) {
  return base::writeFileAtomic(path, data, 0600);
}

}  // namespace vintrel::client
