#include "desktop/assets.h"

#include <openssl/sha.h>

#include "base/codec.h"

namespace vintrel::desktop {

const Asset* findAsset(std::string_view path) {
  for (const auto& a : assets())
    if (a.path == path) return &a;
  return nullptr;
}

bool isAppURI(std::string_view uri) {
  std::string_view origin = kOrigin;
  return uri.starts_with(origin) && uri.size() > origin.size() && uri[origin.size()] == '/';
}

std::optional<std::string> assetPath(std::string_view uri) {
  if (!isAppURI(uri)) return std::nullopt;
  std::string_view path = uri.substr(std::string_view(kOrigin).size());
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/") return "/index.html";
  return std::string(path);
}

std::string_view mimeType(std::string_view path) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kKinds[] = {
      {".html", "text/html"},  {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".json", "application/json"},          {".woff2", "font/woff2"},
  };
  for (const auto& k : kKinds)
    if (path.ends_with(k.ext)) return k.type;
  return "application/octet-stream";
}

std::string contentSecurityPolicy(std::string_view indexHTML) {
  std::string script = "'self'";
  constexpr std::string_view open = "<script type=\"importmap\">";
  if (size_t a = indexHTML.find(open); a != std::string_view::npos) {
    a += open.size();
    if (size_t b = indexHTML.find("</script>", a); b != std::string_view::npos) {
      std::string_view map = indexHTML.substr(a, b - a);
      unsigned char sum[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(map.data()), map.size(), sum);
      script += " 'sha256-" + base::base64Encode(std::span<const uint8_t>(sum, sizeof sum)) + "'";
    }
  }
  // connect-src: the viewer's WebSocket goes to the other machine's host.
  return "default-src 'self'; script-src " + script +
         "; style-src 'self'; img-src 'self' data:; connect-src 'self' ws: wss:; frame-src 'none'; object-src 'none'; "
         "base-uri 'none'; form-action 'none'";
}

}  // namespace vintrel::desktop
