// The embedded front end and how the app's own URI scheme serves it: only
// the files built into the program, looked up by exact path, never a file
// of the file system.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vintrel::desktop {

inline constexpr char kScheme[] = "velmora";
// The page's origin; every address the window may show starts with it.
inline constexpr char kOrigin[] = "velmora://app";

struct Asset {
  std::string_view path;  // "/index.html", "/src/main.js", "/vendor/preact.mjs"
  std::string_view data;
};

// Every embedded file (generated at build time).
std::span<const Asset> assets();
// The file served at path, or nullptr.
const Asset* findAsset(std::string_view path);
// The embedded path a request address names ("/" is "/index.html"), or
// nullopt when the address is not of the app's origin.
std::optional<std::string> assetPath(std::string_view uri);
// True for addresses of the app's own origin.
bool isAppURI(std::string_view uri);
std::string_view mimeType(std::string_view path);
// The policy every answer carries: the page's own files only, plus the
// import map inline in index.html, allowed by its hash.
std::string contentSecurityPolicy(std::string_view indexHTML);

}  // namespace vintrel::desktop
