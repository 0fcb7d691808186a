// The node's resolver alone, serving a table of machine names for the DNS
// benchmark (bench/dns/bench.py): names n0 ... n<count-1> under the
// domain, each with its own mesh address.
//
//   vintrel-dns-bench-server --addr 127.0.0.1 --port 53 --names 1000 --domain bench.test
#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "base/context.h"
#include "base/flags.h"
#include "dns/resolver.h"
#include "dns/server.h"

using namespace vintrel;

int main(int argc, char** argv) {
  base::FlagSet fs("vintrel-dns-bench-server");
  auto& addr = fs.stringFlag("addr", "127.0.0.1", "address to serve on");
  auto& port = fs.intFlag("port", 53, "port to serve on");
  auto& names = fs.intFlag("names", 1000, "machine names to serve");
  auto& domain = fs.stringFlag("domain", "bench.test", "the network's domain");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto o = fs.parse(args); o != base::ParseOutcome::ok) return base::flagExitStatus(o);
  dns::devuzIRU r{base::Logger()};
  std::vector<dns::NamedAddr> machines;
  for (int64_t i = 0; i < names; i++)
    machines.push_back({fmt::format("n{}", i), fmt::format("100.64.{}.{}", i / 250, i % 250 + 1)});
  r.setRecords(domain, machines, {});
  auto a = netip::Addr::parse(addr);
  if (!a) {
    fmt::print(stderr, "--addr: {}\n", a.error().message());
    return 2;
  }
  auto l = dns::listener::open(base::Context::background(), r, *a, static_cast<uint16_t>(port));
  if (!l) {
    fmt::print(stderr, "{}\n", l.error().message());
    return 1;
  }
  fmt::print("serving {} names on {}\n", names, (*l)->udpAddr().string());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
