#include "client/server_url.h"

#include "base/text.h"
#include "http/url.h"

namespace vintrel::client {

base::Status checkServerURL(std::string_view url) {
  auto u = http::parseURL(url);
  if (!u || u->host.empty())
    return base::failf("coordination server URL {} is not a URL; give one like https://control.example.com",
                       base::quote(url));
  if (u->scheme == "https") return {};
  if (u->scheme == "http" && http::isLoopbackHost(u->host)) return {};
  if (u->scheme == "http")
    return base::failf("coordination server URL {} must use https:// (plain http is only allowed to this machine itself)",
                       base::quote(url));
  return base::failf("coordination server URL {} must start with https://", base::quote(url));
}

}  // namespace vintrel::client
