// Releases the development server publishes under "/download", for tests of
// the node's updater: a manifest signed with the server's release key (a
// test key, a build setting) or as the test says, and the files it names.
// With a folder, what was published outlasts a restart.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/error.h"
#include "devserver/coord.h"
#include "http/server.h"

namespace vintrel::devserver {

inline constexpr char kReleaseIndex[] = "release.json";

class Releases {
 public:
  // seed: the standard base64 of the 32-byte Ed25519 seed that signs
  // manifests; "" for none. dir: where the published release is kept (its
  // index kReleaseIndex and each file under its SHA-256); "" keeps it in
  // memory only.
  explicit Releases(std::string seed, std::string dir = "") : seed_(std::move(seed)), dir_(std::move(dir)) {}

  // Serves again what an earlier run published into the folder.
  base::Status load();

  // The public key of the release key, standard base64; "" without one.
  std::string publicKey() const;

  // POST /control/release {manifest, files?, signature?, signSeed?}:
  // manifest is served byte for byte (a JSON text, or an object written
  // compactly); files maps "<version>/<name>" to the file's bytes in
  // base64; the signature is the given text, else the manifest signed with
  // signSeed, else with the server's seed. Replaces what was published,
  // in the folder too (a release that can't be kept there is refused).
  Reply publish(const Json& req);

  // GET /download/latest/manifest.json, /download/latest/manifest.json.sig
  // and /download/<version>/<name>.
  void serve(const http::ServerRequest& req, http::ServerResponse& res);

 private:
  // Writes the files, then the index that names them, then removes what
  // the index no longer names.
  base::Status save(const std::string& manifest, const std::string& signature,
                    const std::map<std::string, std::string>& files);

  std::string seed_, dir_;
  std::mutex mu_;
  std::string manifest_, signature_;
  std::map<std::string, std::string> files_;
  bool published_ = false;
};

}  // namespace vintrel::devserver
