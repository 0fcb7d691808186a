// Where the local API listens and how a caller proves it may use it.
#pragma once

#include <cstdint>

namespace vintrel::localapi {

inline constexpr char kHost[] = "127.0.0.1";
inline constexpr uint16_t kPort = 41112;
// kHost:kPort, the service's default listen address.
inline constexpr char kDefaultListen[] = "127.0.0.1:41112";
// The clients' base URL: http://kHost:kPort.
inline constexpr char kBaseURL[] = "http://127.0.0.1:41112";

inline constexpr char kTokenHeader[] = "X-Vintrel-Token";
inline constexpr char kRootTokenHeader[] = "X-Vintrel-Root-Token";

// The token file: kTokenDir/kTokenFile.
inline constexpr char kTokenDir[] = "/run/VintrelGUI";
inline constexpr char kTokenFile[] = "localapi.token";
inline constexpr char kTokenPath[] = "/run/VintrelGUI/localapi.token";

}  // namespace vintrel::localapi
