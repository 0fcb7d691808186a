// vintrel-devserver: the development coordination server for tests and the
// demo, optionally with the development relay and STUN servers in the same
// process. Prints one JSON line with its URL, the control API and its token,
// the CA file nodes must trust and the relay and STUN addresses; then serves
// until SIGINT or SIGTERM. `vintrel-devserver terminal` opens a shell on a
// machine through a running server, as the dashboard would.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/flags.h"
#include "base/json.h"
#include "base/text.h"
#include "devserver/coord.h"
#include "devserver/dashboard_terminal.h"
#include "devserver/relay/relay_server.h"
#include "devserver/service.h"
#include "devserver/stun/stun_server.h"
#include "devserver/tlsdir.h"
#include "http/server.h"
#include "http/url.h"

using namespace vintrel;

namespace {

int die(const std::string& msg) {
  std::cerr << "vintrel-devserver: " << msg << "\n";
  return 1;
}

bool isWildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// What a map names for a server bound to host:port: a wildcard address is
// replaced by the host nodes already reach the coordination side on.
std::string advertised(const std::string& host, uint16_t port, const std::string& fallbackHost) {
  return fmt::format("{}:{}", bracketed(isWildcard(host) ? fallbackHost : host), port);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "terminal") {
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 2, argv + argc);
    return devserver::runDashboardTerminal(args);
  }
  base::FlagSet fs("vintrel-devserver");
  auto& listen = fs.stringFlag("listen", "127.0.0.1:0", "address and port to listen on (port 0 picks one)");
  auto& statePath = fs.stringFlag("state", "", "state file, and beside it the folder FILE.releases for the published "
                                                "release; empty keeps everything in memory");
  auto& domain = fs.stringFlag("domain", "vintrel.test", "the network's domain");
  auto& tlsDir = fs.stringFlag("tls-dir", "", "folder for the test CA and server certificate (default: a new temporary folder)");
  auto& tlsNames = fs.stringListFlag("tls-name", {}, "extra DNS name or address for the server certificate (repeatable)");
  auto& plain = fs.boolFlag("plain", false, "serve plain HTTP (only on a loopback address)");
  auto& baseURL = fs.stringFlag("url", "", "base URL to hand out (default: from the listen address)");
  auto& controlToken = fs.stringFlag("control-token", "", "token for the control API (default: random)");
  auto& mapHold = fs.stringFlag("map-hold", "25s", "how long a map request is held when nothing changed");
  auto& loginHold = fs.stringFlag("login-hold", "20s", "how long a sign-in wait is held");
  auto& loginTTL = fs.stringFlag("login-ttl", "10m", "how long a sign-in link stays valid");
  auto& onlineWindow = fs.stringFlag("online-window", "45s", "how long a machine counts as online after its last request");
  auto& relayListen = fs.stringFlag("relay-listen", "",
                                    "also run the development relay on this address and port (port 0 picks one); "
                                    "every map names it with a ticket for the machine");
  auto& relaySecret = fs.stringFlag("relay-secret", "", "secret the relay's tickets are made with (default: random at every start)");
  auto& stunListen = fs.stringListFlag("stun", {},
                                       "also run a STUN server on this address and port (port 0 picks one; repeatable); "
                                       "every map names them all");
  auto& releaseSeed = fs.stringFlag("release-seed", VINTREL_TEST_RELEASE_SEED,
                                    "base64 of the Ed25519 seed that signs the manifests under /download (a test key)");
  auto& approvalsHost = fs.stringFlag("approvals-host", devserver::kDefaultApprovalsHost,
                                      "the relying party's host that approver signatures are made for (origin https://HOST)");
  auto& verbose = fs.boolFlag("v", false, "log every request to standard error");
  fs.setUsage([](const base::FlagSet& f) {
    f.write("usage: vintrel-devserver [flags]\n"
            "       vintrel-devserver terminal --control URL --token T [--ca FILE] MACHINE   (a shell on a machine)\n\n"
            "The dashboard's steps, with ready commands: devserver/README.md, \"Dashboard steps\".\n\n" +
            f.defaults());
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto o = fs.parse(args); o != base::ParseOutcome::ok) return base::flagExitStatus(o);

  base::Logger log([](std::string_view line) {
    std::string s(line);
    s += "\n";
    fputs(s.c_str(), stderr);
  });

  auto hp = http::splitHostPort(listen);
  if (!hp) return die(hp.error().message());
  std::string host = hp->first;
  if (plain && (isWildcard(host) || !http::isLoopbackHost(host)))
    return die("plain HTTP is allowed only on a loopback address: listen on 127.0.0.1, or drop --plain to serve HTTPS");
  std::string relayHost;
  if (relayListen.empty() && !relaySecret.empty())
    return die("--relay-secret is for the relay that --relay-listen starts: give --relay-listen ADDRESS:PORT too");
  if (!relayListen.empty()) {
    auto rhp = http::splitHostPort(relayListen);
    if (!rhp) return die("invalid --relay-listen: " + rhp.error().message() + "; want an address and port like 127.0.0.1:0");
    relayHost = rhp->first;
    if (plain && (isWildcard(relayHost) || !http::isLoopbackHost(relayHost)))
      return die("with --plain the relay speaks plain TCP too, which is allowed only on a loopback address: "
                 "give --relay-listen 127.0.0.1:PORT, or drop --plain to serve TLS");
  }

  devserver::Config cfg;
  cfg.domain = domain;
  cfg.log = log;
  struct {
    const char* name;
    std::string* text;
    base::Duration* out;
  } durations[] = {{"map-hold", &mapHold, &cfg.mapHold},
                   {"login-hold", &loginHold, &cfg.loginHold},
                   {"login-ttl", &loginTTL, &cfg.loginTTL},
                   {"online-window", &onlineWindow, &cfg.onlineWindow}};
  for (auto& d : durations) {
    auto v = base::parseDuration(*d.text);
    if (!v || v->count() < 0) return die(fmt::format("invalid -{} {:?}: want a duration like 25s", d.name, *d.text));
    *d.out = *v;
  }

  // Signals are taken by sigwait below; no other thread gets them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::optional<devserver::TLSFiles> tls;
  std::string dir = tlsDir;
  if (dir.empty()) {
    char tmpl[] = "/tmp/vintrel-devserver-XXXXXX";
    if (!mkdtemp(tmpl)) return die("make a folder for the test CA: " + std::string(strerror(errno)));
    dir = tmpl;
  }
  // The test CA also signs node certificates, with plain HTTP too.
  auto ca = devserver::prepareCA(dir);
  if (!ca) return die(ca.error().message());
  if (!plain) {
    std::vector<std::string> names = {"localhost", "127.0.0.1", "::1"};
    if (!isWildcard(host)) names.insert(names.begin(), host);
    if (isWildcard(host))
      for (auto& a : devserver::interfaceAddresses()) names.push_back(a);
    for (auto& n : tlsNames) names.push_back(n);
    // The relay presents the same certificate.
    if (!relayListen.empty()) {
      if (!isWildcard(relayHost))
        names.push_back(relayHost);
      else if (!isWildcard(host))
        for (auto& a : devserver::interfaceAddresses()) names.push_back(a);
    }
    if (!baseURL.empty())
      if (auto u = http::parseURL(baseURL)) names.push_back(u->host);
    std::sort(names.begin() + 1, names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    auto t = devserver::prepareTLS(dir, names);
    if (!t) return die(t.error().message());
    tls = *t;
  }

  std::string token = controlToken.empty() ? devserver::randomHex(16) : controlToken;
  auto [stopCtx, stopAll] = base::withCancel(base::Context::background());
  devserver::Coordinator coord(cfg, statePath);
  if (auto st = coord.load(); !st) return die(st.error().message() + " (fix or remove the state file)");
  std::string releasesDir = statePath.empty() ? "" : statePath + ".releases";
  devserver::Service service(coord, {.controlToken = token, .log = log, .ca = *ca, .releaseSeed = releaseSeed,
                                     .releasesDir = releasesDir, .approvalsHost = approvalsHost}, stopCtx);
  if (auto st = service.releases().load(); !st) return die(st.error().message() + " (fix or remove " + releasesDir + ")");

  http::Handler handler = service.handler();
  if (verbose) {
    handler = [inner = handler, log](http::ServerRequest& q, http::ServerResponse& r) {
      inner(q, r);
      log("{} {} {} -> {}", q.remote.str(), q.method, q.path, r.status);
    };
  }
  http::Server server(handler, {.log = log});
  auto port = server.listen(listen, tls ? std::optional(tls->server) : std::nullopt);
  if (!port) return die(port.error().message());

  std::string url = baseURL;
  if (url.empty()) {
    std::string h = isWildcard(host) ? "127.0.0.1" : host;
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    url = fmt::format("{}://{}:{}", tls ? "https" : "http", h, *port);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  coord.setBaseURL(url);
  std::string urlHost = isWildcard(host) ? "127.0.0.1" : host;
  if (auto u = http::parseURL(url)) urlHost = u->host;

  base::json::Value hello = {{"url", url},
                             {"control", url + "/control"},
                             {"token", token},
                             {"caFile", tls ? tls->caFile : ""},
                             {"certCa", dir + "/ca.pem"},
                             {"listen", fmt::format("{}:{}", bracketed(host), *port)},
                             {"pid", getpid()}};
  if (std::string k = service.releases().publicKey(); !k.empty()) hello["releaseKey"] = k;

  // The relay and STUN servers, named in every map exactly as the control
  // API's /control/relay {url, secret} and /control/stun would.
  std::unique_ptr<devserver::RelayServer> relay;
  if (!relayListen.empty()) {
    std::string secret = relaySecret.empty() ? devserver::randomHex(32) : relaySecret;
    devserver::RelayOptions ro;
    ro.listen = relayListen;
    if (tls) {
      std::string dir = std::filesystem::path(tls->caFile).parent_path();
      ro.certFile = dir + "/server.pem";
      ro.keyFile = dir + "/server-key.pem";
    }
    ro.checkTicket = [secret](std::string_view t) { return devserver::checkRelayTicket(secret, t); };
    ro.log = log;
    auto r = devserver::RelayServer::start(std::move(ro));
    if (!r) return die("start the relay: " + r.error().message());
    relay = std::move(*r);
    std::string relayURL = fmt::format("{}://{}", tls ? "https" : "http", advertised(relayHost, relay->port(), urlHost));
    coord.setGlobalMap(base::json::Value{{"relay", {{"url", relayURL}, {"secret", secret}}}});
    hello["relay"] = relayURL;
  }
  std::unique_ptr<devserver::StunServer> stun;
  if (!stunListen.empty()) {
    auto s = devserver::StunServer::start(stunListen, log);
    if (!s) return die("start the STUN server: " + s.error().message());
    stun = std::move(*s);
    base::json::Value servers = base::json::Value::array();
    for (const auto& a : stun->addresses()) {
      auto ahp = http::splitHostPort(a);
      servers.push_back(ahp ? advertised(ahp->first, ahp->second, urlHost) : a);
    }
    coord.setGlobalMap(base::json::Value{{"stun", servers}});
    hello["stun"] = servers;
  }
  std::cout << base::json::compact(hello) << std::endl;

  std::thread ticker([&, ctx = stopCtx] {
    while (base::sleepFor(ctx, std::chrono::seconds(1))) coord.tick();
  });

  int sig = 0;
  sigwait(&sigs, &sig);
  log("stopping ({})", strsignal(sig));
  stopAll();
  coord.shutdown();
  server.stop(std::chrono::seconds(2));
  relay.reset();
  stun.reset();
  ticker.join();
  return 0;
}
