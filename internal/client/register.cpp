#include "client/register.h"

#include <unistd.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/version.h"
#include "client/control_loop.h"
#include "client/disco_key.h"
#include "client/endpoints.h"
#include "client/json_util.h"
#include "client/map_cache.h"

namespace vintrel::client {

namespace json = base::json;
using namespace jsonutil;

std::function<base::Status(const base::Context&, const client::Options&)> runNode = Run;

std::function<std::string()> machineHostname = [] {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) < 0) return std::string();
  return std::string(buf);
};

namespace {

// Steps shared by Up, Register and Login: the folder, the state, its
// defaults and the disco key.
struct Prepared {
  State st;
  std::string discoPub;
  // The server the saved state names: a new one is written only once a
  // sign-in through it succeeded.
  std::string savedServer;
};

base::Result<Prepared> prepare(const std::string& dir, const std::string& server, const std::string& iface, int port,
                               const base::Logger& logf) {
  if (auto r = secureStateDir(dir); !r) return base::fail(r.error().withMessage(fmt::format("secure state dir {}: {}", dir, r.error())));
  VASSIGN_WRAP(Loaded<State> l, LoadState(dir), "read state");
  std::string savedServer = l.value.serverUrl;
  Prepared p{std::move(l.value), {}, std::move(savedServer)};
  VTRY(fillDefaults(p.st, server, iface, port, logf));
  VASSIGN(disco::Key k, ensureDiscoKey(dir, p.st));
  p.discoPub = k.Public().String();
  return p;
}

std::vector<std::string> endpointsFor(const State& st) {
  if (st.listenPort < 1 || st.listenPort > 65535) return {};
  return localEndpoints(static_cast<uint16_t>(st.listenPort));
}

registerRequest makeRequest(const State& st, const std::string& authKey, const std::string& hostname,
                            const std::string& discoPub) {
  registerRequest r;
  r.authKey = authKey;
  r.nodeKey = st.publicKey;
  r.hostname = hostname.empty() ? machineHostname() : hostname;
  r.os = kOS;
  r.clientVersion = base::programVersion();
  r.endpoints = endpointsFor(st);
  r.discoKey = discoPub;
  r.nodeToken = st.nodeToken;
  return r;
}

void takeIdentity(State& st, const registerResponse& r) {
  st.nodeToken = r.token;
  st.nodeId = r.node.id;
  st.name = r.node.name;
  st.ipv4 = r.node.ipv4;
  st.domain = r.domain;
}

base::Status save(const std::string& dir, const State& st) {
  VTRY_WRAP(SaveState(dir, st), "save state");
  return {};
}

// The state before a sign-in: the new keys, the server it had.
base::Status saveBeforeSignIn(const std::string& dir, const Prepared& p) {
  State before = p.st;
  before.serverUrl = p.savedServer;
  return save(dir, before);
}

// Registers and saves, and reports success only once the new token is on
// disk. The state is saved once before the request as well, so an
// unwritable folder stops us before a single-use key is spent.
base::Status registerAndSave(const base::Context& ctx, Prepared& p, const UpOptions& o) {
  const auto& dir = o.Options.StateDir;
  State& st = p.st;
  VTRY(saveBeforeSignIn(dir, p));
  VTRY(registerWithKey(ctx, st, p.discoPub, o));
  if (auto r = SaveState(dir, st); !r)
    return base::fail(r.error().wrap(
        "save state (the machine was registered but its new identity could not be stored; fix the state folder and "
        "register again with a new auth key)"));
  o.Options.Logf("registered as {} ({}, {}.{})", st.name, st.ipv4, st.name, st.domain);
  return {};
}

}  // namespace

base::Status registerWithKey(const base::Context& ctx, State& st, const std::string& discoPub, const UpOptions& o) {
  api a(st.serverUrl);
  registerResponse resp;
  VTRY_WRAP(a.post(ctx, "/machine/register", "", makeRequest(st, o.AuthKey, o.Hostname, discoPub), &resp), "register");
  if (resp.token.empty()) return base::failf("register: the coordinator answered without a node token");
  takeIdentity(st, resp);
  removeMapCache(o.Options.StateDir);
  return {};
}

base::Status Register(const base::Context& ctx, const UpOptions& o) {
  if (o.AuthKey.empty()) return base::failf("an auth key is required");
  const auto& dir = o.Options.StateDir;
  VASSIGN(Prepared p, prepare(dir, o.Server, o.Interface, o.Port, o.Options.Logf));
  return registerAndSave(ctx, p, o);
}

base::Status Up(const base::Context& ctx, const UpOptions& o) {
  const auto& dir = o.Options.StateDir;
  VASSIGN(Prepared p, prepare(dir, o.Server, o.Interface, o.Port, o.Options.Logf));
  if (!o.AuthKey.empty()) {
    VTRY(registerAndSave(ctx, p, o));
  } else if (p.st.nodeToken.empty()) {
    VTRY(saveBeforeSignIn(dir, p));
    auto logf = o.Options.Logf;
    VTRY(Login(ctx, p.st.serverUrl, o.Hostname,
               [logf](const std::string& link) { logf("To add this machine to your vintrel, open:\n\n\t{}\n", link); },
               o.Options));
  } else {
    VTRY(save(dir, p.st));
  }
  return runNode(ctx, o.Options);
}

base::Result<std::optional<registerResponse>> loginWait(api& a, const base::Context& ctx, const std::string& pollToken) {
  Value body = Value::object();
  body["pollToken"] = pollToken;
  Value answer;
  VTRY(a.post(ctx, "/machine/login/wait", "", body, &answer));
  auto r = registerResponse::fromJSON(answer);
  if (r.token.empty()) return std::optional<registerResponse>();
  return std::optional<registerResponse>(std::move(r));
}

base::Status Login(const base::Context& ctx, const std::string& server, const std::string& hostname,
                   const LinkFunc& link, const client::Options& opts, State* out) {
  State scratch;
  State& st = out ? *out : scratch;
  const auto& dir = opts.StateDir;
  const auto& logf = opts.Logf;
  VASSIGN(Prepared p, prepare(dir, server, "", 0, logf));
  st = p.st;

  api a(st.serverUrl);
  loginStartResponse start;
  VTRY_WRAP(a.post(ctx, "/machine/login", "", makeRequest(st, "", hostname, p.discoPub), &start), "start login");
  if (link) link(start.authUrl);

  auto& clock = base::systemClock();
  for (;;) {
    auto began = clock.monotonic();
    auto r = loginWait(a, ctx, start.pollToken);
    if (ctx.done()) return base::fail(ctx.err());
    if (!r) {
      if (auto he = asHTTPError(r.error()); he && he->status == 410) return base::fail(errLoginLinkExpired);
      logf("waiting for approval: {} (retrying)", r.error());
      if (!clock.sleep(ctx, kLoginRetryWait)) return base::fail(ctx.err());
      continue;
    }
    if (!*r) {
      auto spent = clock.monotonic() - began;
      if (spent < kLoginWaitMinSpacing && !clock.sleep(ctx, kLoginWaitMinSpacing - spent)) return base::fail(ctx.err());
      continue;
    }
    takeIdentity(st, **r);
    removeMapCache(dir);
    VTRY(save(dir, st));
    logf("logged in as {} ({}, {}.{})", st.name, st.ipv4, st.name, st.domain);
    return {};
  }
}

base::Status Logout(const client::Options& opts) {
  const auto& dir = opts.StateDir;
  VASSIGN_WRAP(Loaded<State> l, LoadState(dir), "read state");
  if (!l.exists) return {};
  State& st = l.value;
  if (!st.nodeToken.empty() && !st.serverUrl.empty()) {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), kLogoutTimeout);
    base::ScopedCancel done(cancel);
    api a(st.serverUrl);
    if (auto r = a.post(ctx, "/machine/logout", st.nodeToken, Value::object(), nullptr); !r && opts.Logf)
      opts.Logf("couldn't tell the coordinator about the sign-out: {}", r.error());
  }
  st.nodeToken.clear();
  (void)base::removeFile(joinPath(dir, kStatusFile));
  removeMapCache(dir);
  return SaveState(dir, st);
}

}  // namespace vintrel::client
