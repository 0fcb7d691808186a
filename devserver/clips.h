// The shared clipboard's server side in the development server: the
// clipboard history machines report copies to, the files they report
// receiving, and copies pasted into the dashboard ("web clips") that a
// machine fetches after the feature "shared-clipboard-from-web:<id>:<n>".
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "devserver/coord.h"

namespace vintrel::devserver {

class Clips {
 public:
  // POST /machine/clipboard {text} or {image} (base64), one of them.
  Reply report(const Json& machine, const Json& body);
  // POST /machine/drops {from, name, size}.
  Reply drop(const Json& machine, const Json& body);
  // GET /machine/clipboard/{id}: a web clip of the machine's user.
  Reply webClip(const Json& machine, const std::string& id) const;

  // Control API: {user?, text?, image?} -> {id, at}.
  Reply addWebClip(const Json& body);
  // Control API: {copies: [...], drops: [...]}, oldest first.
  Json show() const;

 private:
  mutable std::mutex mu_;
  std::vector<Json> copies_;
  std::vector<Json> drops_;
  std::map<std::string, Json> web_;
  int next_ = 1;
};

}  // namespace vintrel::devserver
