// JSON state files: read whole, written whole through a private temporary
// sibling with two-space indentation and no line break after the last brace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vintrel::client {

// The document in the file: nullopt when the file is missing; an error when
// it can't be read or is not one JSON object (null reads as an empty object).
base::Result<std::optional<base::json::Value>> readJSONValue(const std::string& path);

// readJSON fills record from the file and tells whether the file was there.
// A missing file leaves record as it was. Members of the wrong type read as
// absent; the rest of the record still loads.
template <class T>
base::Result<bool> readJSON(const std::string& path, T& record) {
  VASSIGN(auto v, readJSONValue(path));
  if (!v) return false;
  record = T::fromJSON(*v);
  return true;
}

base::Status writeJSONValue(const std::string& path, const base::json::Value& v);

template <class T>
base::Status writeJSON(const std::string& path, const T& value) {
  return writeJSONValue(path, value.toJSON());
}

// A sibling ".tmp" file with mode 0600 renamed over path; the parent folder
// is created with mode 0700.
base::Status writeFileAtomic(const std::string& path, std::string_view data);

}  // namespace vintrel::client
