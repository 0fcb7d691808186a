// Test tooling: a small driver for the end-to-end tests of registration,
// browser sign-in and sign-out against a running coordination server. Not
// shipped; the real command line is `vintrel`.
//
//   vintrel-client-test register -state DIR -server URL [-auth-key KEY] [-hostname H] [-port N]
//   vintrel-client-test login -state DIR -server URL [-hostname H] [-timeout D]
//   vintrel-client-test logout -state DIR
//
// login prints "link: <url>" on standard output as soon as the link is known.
// Failures print "vintrel-client-test: <error>" on standard error, exit 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "client/register.h"

using namespace vintrel;

namespace {

constexpr char kProg[] = "vintrel-client-test";

base::Logger stderrLog() {
  return base::Logger([](std::string_view l) {
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fputc('\n', stderr);
  });
}

int die(const base::Error& e) {
  std::fprintf(stderr, "%s: %s\n", kProg, e.message().c_str());
  return 1;
}

const char* envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fprintf(stderr, "usage: %s register|login|logout [flags]\n", kProg);
    return 2;
  }
  std::string cmd = args[0];
  base::FlagSet fs(std::string(kProg) + " " + cmd);
  auto& state = fs.stringFlag("state", client::DefaultStateDir(), "state folder");
  auto& server = fs.stringFlag("server", envOr("VINTREL_SERVER"), "coordination server URL");
  auto& authKey = fs.stringFlag("auth-key", envOr("VINTREL_AUTH_KEY"), "auth key");
  auto& hostname = fs.stringFlag("hostname", "", "name to register with");
  auto& port = fs.intFlag("port", 0, "WireGuard listen port");
  auto& timeout = fs.durationFlag("timeout", std::chrono::minutes(5), "how long a sign-in may wait");
  auto outcome = fs.parse(std::span<const std::string>(args).subspan(1));
  if (outcome != base::ParseOutcome::ok) return base::flagExitStatus(outcome);

  client::Options opts;
  opts.StateDir = state;
  opts.Logf = stderrLog();
  auto ctx = base::Context::background();

  if (cmd == "register") {
    client::UpOptions o;
    o.Options = opts;
    o.Server = server;
    o.AuthKey = authKey;
    o.Hostname = hostname;
    o.Port = static_cast<int>(port);
    if (auto r = client::Register(ctx, o); !r) return die(r.error());
    return 0;
  }
  if (cmd == "login") {
    auto [tctx, cancel] = base::withTimeout(ctx, timeout);
    base::ScopedCancel done(cancel);
    auto link = [](const std::string& url) {
      std::cout << "link: " << url << std::endl;
    };
    if (auto r = client::Login(tctx, server, hostname, link, opts); !r) return die(r.error());
    return 0;
  }
  if (cmd == "logout") {
    if (auto r = client::Logout(opts); !r) return die(r.error());
    return 0;
  }
  std::fprintf(stderr, "%s: unknown command %s\n", kProg, cmd.c_str());
  return 2;
}
