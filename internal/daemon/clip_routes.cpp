// The local API's shared-clipboard routes.
#include "daemon/daemon.h"
#include "daemon/localapi.h"

namespace vintrel::daemon {

void clipRoutes(http::Router& r, Daemon&) {
  // Copies from the owner's other machines are taken by the Velmora app on
  // TCP 41115 of the mesh address; the service keeps none of its own.
  r.handle("GET", "/localapi/v0/clip-inbox", [](http::ServerRequest&, http::ServerResponse& res) {
    writeError(res, 409, ErrNoClipInbox.text());
  });
}

}  // namespace vintrel::daemon
