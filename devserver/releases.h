// Releases the development server publishes under "/download", for tests of
// the node's updater: a manifest signed with the server's release key (a
// test key, a build setting) or as the test says, and the files it names.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "devserver/coord.h"
#include "http/server.h"

namespace vintrel::devserver {

class Releases {
 public:
  // seed: the standard base64 of the 32-byte Ed25519 seed that signs
  // manifests; "" for none.
  explicit Releases(std::string seed) : seed_(std::move(seed)) {}

  // The public key of the release key, standard base64; "" without one.
  std::string publicKey() const;

  // POST /control/release {manifest, files?, signature?, signSeed?}:
  // manifest is served byte for byte (a JSON text, or an object written
  // compactly); files maps "<version>/<name>" to the file's bytes in
  // base64; the signature is the given text, else the manifest signed with
  // signSeed, else with the server's seed. Replaces what was published.
  Reply publish(const Json& req);

  // GET /download/latest/manifest.json, /download/latest/manifest.json.sig
  // and /download/<version>/<name>.
  void serve(const http::ServerRequest& req, http::ServerResponse& res);

 private:
  std::string seed_;
  std::mutex mu_;
  std::string manifest_, signature_;
  std::map<std::string, std::string> files_;
  bool published_ = false;
};

}  // namespace vintrel::devserver
