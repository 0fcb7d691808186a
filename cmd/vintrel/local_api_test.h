// Test tooling of the command line: a stand-in for the service's local API
// on a loopback port, with its token files, that the command line's local
// client talks to for the life of the object.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_util.h"
#include "cmd/vintrel/cli.h"
#include "daemon/access.h"
#include "http/server.h"

namespace vintrel::cli::testing {

// Fixtures derive from it: they add their routes to `router`, then call
// listen(); their destructor calls stop() before their own state goes.
struct fakeLocalAPI {
  base::testing::TempDir dir;
  http::Router router;
  std::unique_ptr<http::Server> srv;
  localclient::LocalClient saved = localClient();

  fakeLocalAPI() = default;
  fakeLocalAPI(const fakeLocalAPI&) = delete;
  fakeLocalAPI& operator=(const fakeLocalAPI&) = delete;
  ~fakeLocalAPI() { stop(); }

  // Serves the routes; with rootToken the root token file ("ROOT") is
  // there too, as for a caller that may read it.
  void listen(bool rootToken) {
    srv = std::make_unique<http::Server>(router.handler());
    auto port = srv->listen("127.0.0.1:0");
    EXPECT_TRUE(port);
    std::string tokenPath = dir / "localapi.token";
    EXPECT_TRUE(base::writeFileAtomic(tokenPath, "TOKEN"));
    if (rootToken) EXPECT_TRUE(base::writeFileAtomic(daemon::RootTokenPath(tokenPath), "ROOT"));
    localClient().Addr = "127.0.0.1:" + std::to_string(port ? *port : 0);
    localClient().TokenPath = tokenPath;
  }
  // Stops serving and gives the command line its own local client back.
  void stop() {
    if (!srv) return;
    srv->stop(base::Duration(0));
    srv.reset();
    localClient() = saved;
  }
};

}  // namespace vintrel::cli::testing
