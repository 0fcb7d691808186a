#include "daemon/localapi.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "client/routing.h"
#include "client/server_url.h"
#include "daemon/access.h"
#include "daemon/daemon.h"
#include "daemon/feature_routes.h"
#include "daemon/lock_routes.h"
#include "daemon/serve.h"
#include "localapi/routes.h"

namespace vintrel::daemon {

namespace json = base::json;
using json::Value;

namespace {

constexpr size_t kMaxHostnameLen = 255;
// A copy waiting on the dashboard: "shared-clipboard-from-web:<id>:<n>".
constexpr std::string_view kWebClipFeature = "shared-clipboard-from-web:";

// The status view for this caller: the dashboard's copies are the user's at
// the screen, so others don't hear of them.
void writeStatus(const http::ServerRequest& req, http::ServerResponse& res, Daemon& d) {
  Snapshot snap = d.snapshot();
  auto isWebClip = [](const std::string& f) { return f.starts_with(kWebClipFeature); };
  if (std::ranges::any_of(snap.features, isWebClip) && !screenUserProblem(req).empty())
    std::erase_if(snap.features, isWebClip);
  writeJSON(res, 200, snap.toJSON());
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Changes of the node say in the log who asked for them.
void logAsked(Daemon& d, const rootCheck& isRoot, const http::ServerRequest& req, std::string_view what) {
  d.logf("local API: {} asked to {}", userText(callerUser(req, isRoot)), what);
}

// What a change of the routing choices changed, for the log: "exit node
// none (was beta)"; the whole record would say nothing of a cleared field.
std::string routingChange(const client::Prefs& was, const client::Prefs& now) {
  std::vector<std::string> parts;
  auto list = [](const std::vector<std::string>& v) {
    return v.empty() ? std::string("none") : fmt::format("{}", fmt::join(v, ", "));
  };
  auto text = [](const std::string& v) { return v.empty() ? std::string("none") : v; };
  auto onOff = [](bool b) { return b ? "on" : "off"; };
  if (was.advertiseRoutes != now.advertiseRoutes)
    parts.push_back(fmt::format("offered routes {} (was {})", list(now.advertiseRoutes), list(was.advertiseRoutes)));
  if (was.advertiseExitNode != now.advertiseExitNode)
    parts.push_back(fmt::format("offered as an exit node {} (was {})", onOff(now.advertiseExitNode),
                                onOff(was.advertiseExitNode)));
  if (was.exitNode != now.exitNode)
    parts.push_back(fmt::format("exit node {} (was {})", text(now.exitNode), text(was.exitNode)));
  if (was.exitNodeStrict != now.exitNodeStrict)
    parts.push_back(
        fmt::format("strict exit node {} (was {})", onOff(now.exitNodeStrict), onOff(was.exitNodeStrict)));
  if (was.rejectRoutes != now.rejectRoutes)
    parts.push_back(fmt::format("other machines' routes {} (was {})", onOff(!now.rejectRoutes),
                                onOff(!was.rejectRoutes)));
  if (parts.empty()) return "set the routing choices (nothing changed)";
  return fmt::format("change the routing choices: {}", fmt::join(parts, "; "));
}

std::string trimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Refuses logout and down on a locked-down server unless the caller has
// the root token: either would cut the server off.
bool lockdownGuard(Daemon& d, const rootCheck& isRoot, const http::ServerRequest& req, http::ServerResponse& res,
                   std::string_view action) {
  if (d.LockdownState().empty() || isRoot(req)) return true;
  writeError(res, 403,
             fmt::format("this server is locked down, so {} would cut it off: run it with sudo, or turn lockdown off "
                         "first (`sudo {} lockdown off`)",
                         action, client::programName));
  return false;
}

}  // namespace

bool localHost(std::string_view host) {
  // The host part as a host-and-port split gives it; a text that doesn't
  // split is taken whole.
  std::string_view h = host, port;
  if (!host.empty() && host.front() == '[') {
    size_t end = host.find(']');
    if (end != std::string_view::npos && end + 1 < host.size() && host[end + 1] == ':' &&
        host.find_first_of("[]", end + 1) == std::string_view::npos) {
      h = host.substr(1, end - 1);
      port = host.substr(end + 2);
    }
  } else if (size_t c = host.find(':'); c != std::string_view::npos && host.find(':', c + 1) == std::string_view::npos) {
    h = host.substr(0, c);
    port = host.substr(c + 1);
  }
  // Whatever follows the host must be a port ("127.0.0.1:41112@evil" is not).
  if (port.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return h == "127.0.0.1" || h == "localhost" || h == "[::1]" || h == "::1";
}

std::optional<uint32_t> callerUser(const http::ServerRequest& req, const rootCheck& isRoot) {
  if (auto uid = callerUID(req.remote, req.local)) return *uid;
  if (isRoot(req)) return 0u;
  return std::nullopt;
}

std::string userText(std::optional<uint32_t> uid) {
  if (!uid) return "an untraced caller";
  std::string name = userName(*uid);
  if (name.empty()) return fmt::format("uid {}", *uid);
  return fmt::format("uid {} ({})", *uid, name);
}

void busyAnswer(std::string_view source, bool ownShare, http::ServerResponse& res) {
  std::optional<uint32_t> uid;
  if (uint32_t v = 0; !source.empty() && std::from_chars(source.data(), source.data() + source.size(), v).ec == std::errc())
    uid = v;
  if (ownShare) {
    writeError(res, 503,
               fmt::format("{} already has {} requests open with the Velmora service, the most one user may: end some "
                           "of them (waits such as `{} clipboard paste --wait` count), then try again",
                           userText(uid), kUserConnections, client::programName));
    return;
  }
  writeError(res, 503,
             fmt::format("the Velmora service is busy: other users' requests hold all its {} connections; try again "
                         "in a minute, or run it with sudo",
                         kMaxConnections));
}

void writeJSON(http::ServerResponse& res, int status, const Value& v) {
  res.json(status, json::encode(v, {.trailingNewline = true}));
}

void writeError(http::ServerResponse& res, int status, std::string_view text) {
  Value v = Value::object();
  v["error"] = std::string(text);
  writeJSON(res, status, v);
}

jsonBody readBody(const http::ServerRequest& req) {
  jsonBody b;
  Value v;
  nlohmann::detail::json_sax_dom_parser<Value> sax(v, false);
  // Not strict: the first value counts and whatever follows it is not read.
  if (!Value::sax_parse(req.body, &sax, nlohmann::detail::input_format_t::json, false) || sax.is_errored()) return b;
  b.value = std::move(v);
  return b;
}

std::function<bool(const http::ServerRequest&, http::ServerResponse&)> gate(std::string token) {
  return [token = std::move(token)](const http::ServerRequest& req, http::ServerResponse& res) {
    // Two Host fields could each pass a different check on their way here.
    if (req.headers.values("Host").size() > 1) {
      writeError(res, 400, "bad request");
      return false;
    }
    // A web page's request carries Origin; present but empty is no less one.
    if (req.headers.has("Origin") || !localHost(req.host())) {
      writeError(res, 403, "forbidden");
      return false;
    }
    if (!tokenMatches(req.headers.get(kTokenHeader), token)) {
      writeError(res, 401, "missing or wrong X-Vintrel-Token");
      return false;
    }
    return true;
  };
}

void nodeRoutes(apiRouter& r, Daemon& d) {
  const rootCheck& isRoot = r.isRoot();
  r.handle(localapi::kStatus, [&d](http::ServerRequest& req, http::ServerResponse& res) { writeStatus(req, res, d); });

  r.handle(localapi::kLogin, [&d, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    // A body that doesn't decode counts as an empty one.
    jsonBody b = readBody(req);
    std::string server, key, host;
    if (b.value) {
      server = json::stringOr(*b.value, "serverUrl");
      key = json::stringOr(*b.value, "authKey");
      host = json::stringOr(*b.value, "hostname");
    }
    if (!server.empty()) {
      if (!hasPrefix(server, "https://") && !hasPrefix(server, "http://")) {
        writeError(res, 400, "serverUrl must be an http(s) URL");
        return;
      }
      if (auto ok = client::checkServerURL(server); !ok) {
        writeError(res, 400, ok.error().message());
        return;
      }
      // Moving the machine to another coordination server hands its
      // identity to that server: only root may.
      if (trimSlashes(server) != trimSlashes(d.serverURL()) && !isRoot(req)) {
        writeError(res, 403,
                   fmt::format("changing the coordination server takes root: run `{} up --server ...` with "
                               "sudo",
                               client::programName));
        return;
      }
    }
    if (host.size() > kMaxHostnameLen) {
      writeError(res, 400, "hostname is too long");
      return;
    }
    if (!key.empty()) {
      logAsked(d, isRoot, req, "sign in with an auth key");
      if (auto ok = d.LoginWithKey(server, key, host); !ok) {
        writeError(res, ok.error().is(ErrAlreadyLoggedIn) ? 409 : 502, ok.error().message());
        return;
      }
      writeStatus(req, res, d);
      return;
    }
    // A browser sign-in stops the tunnel of a machine that is logged in:
    // only root may do that to it.
    if (std::string st = d.backendState(); st != kNeedsLogin && st != kLoggingIn && !isRoot(req)) {
      writeError(res, 409, ErrAlreadyLoggedIn.text());
      return;
    }
    logAsked(d, isRoot, req, "sign in");
    auto url = d.Login(server, host);
    if (!url) {
      writeError(res, 502, url.error().message());
      return;
    }
    Value v = Value::object();
    v["authUrl"] = *url;
    writeJSON(res, 200, v);
  });

  r.handle(localapi::kLogout, [&d, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    if (!lockdownGuard(d, isRoot, req, res, "signing out")) return;
    logAsked(d, isRoot, req, "sign out");
    if (auto ok = d.Logout(); !ok) {
      writeError(res, 500, ok.error().message());
      return;
    }
    writeStatus(req, res, d);
  });

  r.handle(localapi::kDown, [&d, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    if (!lockdownGuard(d, isRoot, req, res, "disconnecting")) return;
    logAsked(d, isRoot, req, "disconnect");
    if (auto ok = d.Down(); !ok) {
      writeError(res, 500, ok.error().message());
      return;
    }
    writeStatus(req, res, d);
  });

  r.handle(localapi::kUp, [&d, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    logAsked(d, isRoot, req, "connect");
    if (auto ok = d.Up(); !ok) {
      writeError(res, ok.error().is(ErrSavePrefs) ? 500 : 409, ok.error().message());
      return;
    }
    writeStatus(req, res, d);
  });

  r.handle(localapi::kRoutingGet, [&d](http::ServerRequest&, http::ServerResponse& res) {
    auto p = client::LoadPrefs(d.opts.StateDir);
    if (p.problem) {
      writeError(res, 500, p.problem->message());
      return;
    }
    writeJSON(res, 200, p.prefs.toJSON());
  });

  r.handle(localapi::kRoutingSet, [&d, isRoot](http::ServerRequest& req, http::ServerResponse& res) {
    jsonBody b = readBody(req);
    if (!b.value) {
      writeError(res, 400, "bad request");
      return;
    }
    auto p = decodeRoutingPrefs(*b.value);
    if (!p) {
      writeError(res, 400, "bad request");
      return;
    }
    auto clean = p->Clean();
    if (!clean) {
      writeError(res, 400, clean.error().message());
      return;
    }
    // A new exit node must be one the map offers; one chosen earlier stays
    // even when it has gone, so other changes still save.
    auto before = client::LoadPrefs(d.opts.StateDir);
    if (!clean->exitNode.empty() && (before.problem || before.prefs.exitNode != clean->exitNode)) {
      if (auto ok = d.CheckExitNode(clean->exitNode); !ok) {
        writeError(res, 400, ok.error().message());
        return;
      }
    }
    if (auto ok = d.SaveRouting(*clean); !ok) {
      writeError(res, 500, ok.error().message());
      return;
    }
    logAsked(d, isRoot, req, routingChange(before.prefs, *clean));
    if (d.wake) d.wake->notify();
    writeJSON(res, 200, clean->toJSON());
  });
}

void Daemon::addRoutes(apiRouter& r) {
  nodeRoutes(r, *this);
  lockRoutes(r, *this);
  machineRoutes(r, *this);
  remoteRoutes(r, *this);
  serveRoutes(r, *this);
  approverRoutes(r, *this);
  inputHelperRoutes(r, *this);
  for (const auto& add : routes_) add(r);
}

base::Status Daemon::Serve(const base::Context& ctx, const std::string& listen, const std::string& tokenPath) {
  const std::string token = newToken();
  const std::string rootToken = newToken();
  // Only a root token that reached its file can be presented.
  auto rootWritten = std::make_shared<std::atomic<bool>>(false);
  rootCheck isRoot = [rootToken, rootWritten](const http::ServerRequest& req) {
    return rootWritten->load() && rootTokenMatches(req.headers.get(kRootTokenHeader), rootToken);
  };
  apiRouter routes(isRoot, [this](const http::ServerRequest& req) { return appRight(req); });
  addRoutes(routes);
  http::ServerOptions so;
  so.maxConnections = kMaxConnections;
  so.headerTimeout = kHeaderTimeout;
  so.idleTimeout = kIdleTimeout;
  so.bodyTimeout = kBodyTimeout;
  so.maxBodyBytes = kMaxBodyBytes;
  so.bodyLimit = [&routes](const http::ServerRequest& req) { return routes.router().bodyLimit(req); };
  so.tooLarge = bodyTooLarge;
  so.log = logf;
  so.screen = gate(token);
  so.streamBody = clipBodyStreamed;
  // Each user gets a share of the connections, so one user's long polls
  // can't lock the others (and root) out.
  so.sourceOf = [](const http::Endpoint& remote, const http::Endpoint& local) -> std::string {
    auto uid = callerUID(remote, local);
    return uid ? std::to_string(*uid) : std::string();
  };
  so.perSource = kUserConnections;
  so.reserved = [](std::string_view source) { return source == "0"; };
  so.reserveConnections = kRootConnections;
  so.busy = busyAnswer;
  // A caller still getting to its request isn't counted, so connection
  // hogs can't push it out before it could show its token.
  so.deferAccept = true;
  http::Server server(routes.router().handler(), so);

  // Bind before touching the token files: a second service that can't get
  // the address must not replace (and then delete) the running one's.
  auto port = server.listen(listen);
  if (!port) return base::fail(port.error());

  std::string rootPath = RootTokenPath(tokenPath);
  if (auto ok = writeToken(tokenPath, token); !ok) {
    // Nothing was written, and the path may lead through a refused link.
    server.stop(base::Duration(0));
    return ok;
  }
  // Without its file the root token matches nothing: administrator routes refuse.
  bool haveRoot = static_cast<bool>(writeRootToken(rootPath, rootToken));
  rootWritten->store(haveRoot);

  // Remote-desktop connections reach the app through a socket beside the
  // token file; the local API works without it.
  std::string handoffPath = (std::filesystem::path(tokenPath).parent_path() / kHandoffSocket).string();
  handoff.log = logf;
  handoff.refused = [this](std::string_view source, std::string_view text) {
    logRefusal("remote desktop", source, text);
  };
  if (!handoff.check) handoff.check = [this](const ucred& who, int fd) { return appRegistration(who, fd); };
  if (auto ok = handoff.open(handoffPath); !ok) logf("remote desktop: {}", ok.error());

  if (onServing) onServing(*port);
  // Serving that ends by itself is an error, so systemd restarts the service.
  base::Status served = server.wait(ctx);
  if (!served) served = base::fail(served.error().wrap("local API"));
  // Every connection of the peer port, those handed to the app and not yet
  // taken included, gets its answer or its end while the tunnel still
  // carries it; only then does the work end.
  clips_->stop();
  handoff.close();
  if (endLife) endLife();
  server.stop(kShutdownGrace);

  if (haveRoot) removeToken(rootPath);
  removeToken(tokenPath);
  return served;
}

}  // namespace vintrel::daemon
