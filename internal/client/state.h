// The node's identity and credentials ("state.json") and the state folder
// that holds every file of the node.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"

namespace vintrel::client {

inline constexpr char kDefaultInterface[] = "velmora0";
inline constexpr char kFormerDefaultInterface[] = "vintrel0";
inline constexpr int kDefaultListenPort = 41642;

inline constexpr char kStateFile[] = "state.json";
inline constexpr char kStatusFile[] = "status.json";
inline constexpr char kMapCacheFile[] = "lastmap.json";

// Default state folders: the command line's and the installed service's.
inline constexpr char kDefaultStateDir[] = "/var/lib/vintrel";
inline constexpr char kServiceStateDir[] = "/var/lib/VintrelService";

// The coordination server used when neither the caller nor the state names
// one. One program-wide value; programs may set it at start.
extern std::string defaultServerURL;

// Every key is always written.
struct State {
  std::string serverUrl;
  std::string interface;
  int listenPort = 0;
  std::string privateKey;  // WireGuard, base64
  std::string publicKey;   // the node key, base64
  std::string discoKey;    // disco private key, base64
  std::string nodeToken;   // empty: not registered
  std::string nodeId;
  std::string name;
  std::string ipv4;
  std::string domain;

  base::json::Value toJSON() const;
  // Strict: a member of the wrong type is an error that names it; null or
  // a missing member reads as empty.
  static base::Result<State> decode(const base::json::Value& v);
  bool operator==(const State&) const = default;
};

// A record read from a file, and whether the file was there.
template <class T>
struct Loaded {
  T value{};
  bool exists = false;
};

std::string DefaultStateDir();
std::string joinPath(const std::string& dir, const std::string& name);

// Creates the folder (0700) and takes group and other access away from it
// and everything already in it. Temporary files that atomic writes of
// processes no longer running left in it are removed.
base::Status secureStateDir(const std::string& dir);

// A missing file loads as the empty state with exists false. An interface
// name "vintrel0" reads as "velmora0". A file that is not JSON, or has a
// member of the wrong type, fails with an error naming the file.
base::Result<Loaded<State>> LoadState(const std::string& dir);
base::Status SaveState(const std::string& dir, const State& st);

// Fills the state's empty fields: a new key pair (or the public key derived
// from a private key that lacks or mismatches it), the caller's server,
// interface and port choices, then the defaults. Writes nothing.
base::Status fillDefaults(State& st, const std::string& server, const std::string& iface, int port,
                          const base::Logger& logf);

}  // namespace vintrel::client
