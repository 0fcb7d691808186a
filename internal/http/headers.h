// HTTP header fields: names compared without regard to case, order and
// repeated fields kept as they came.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vintrel::http {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of the field, or empty text when it is missing.
  std::string get(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every value of the field with this one.
  void set(std::string_view name, std::string_view value);
  // Adds one more value.
  void add(std::string_view name, std::string_view value);
  void remove(std::string_view name);

  // True when a comma-separated field holds the token (case-insensitive),
  // as in "Connection: keep-alive, Upgrade".
  bool hasToken(std::string_view name, std::string_view token) const;

  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

bool equalFold(std::string_view a, std::string_view b);

}  // namespace vintrel::http
