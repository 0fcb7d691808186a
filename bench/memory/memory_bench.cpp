// Resident memory of the user-space engine (TUN, WireGuard device, magic
// socket) before and after bursts: idle with 3 peers, during and after a
// flood of datagrams on its UDP port, and during and after a 20,000-peer
// map that shrinks back to the 3 peers. An idle engine should come back to
// its idle size after each. Maps go through JSON text and the decoder, as
// they do in the node; the large map's first application is timed and its
// size per peer printed.
//
// Run as root (it unshares a network namespace of its own):
//   build/bench/memory/memory_bench [--flood-seconds 5] [--settle-seconds 12] [--peers 20000]
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "bench/big_map.h"
#include "engine/engine.h"
#include "sys/link_linux.h"
#include "wgkey/wgkey.h"

using namespace vintrel;
using namespace std::chrono_literals;

namespace {

constexpr uint16_t kPort = 41641;

double rssMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Samples the resident size every 50 ms while it lives; the highest seen.
class Peak {
 public:
  Peak() : t_([this](std::stop_token st) {
      while (!st.stop_requested()) {
        double v = rssMB();
        double p = peak_.load();
        while (v > p && !peak_.compare_exchange_weak(p, v)) {
        }
        std::this_thread::sleep_for(50ms);
      }
    }) {}
  double stop() {
    t_.request_stop();
    t_.join();
    return peak_.load();
  }

 private:
  std::atomic<double> peak_{0};
  std::jthread t_;
};

// A map of n peers, as JSON text, the way a map arrives.
std::string mapText(int n) { return base::json::compact(bench::bigMap(n).toJSON()); }

base::Status applyText(engine::engine& e, const std::string& text) {
  VASSIGN(auto m, client::mapResponse::decode(text));
  return e.apply(client::State{}, m);
}

// Datagrams of every kind the engine must look at and drop: handshake
// initiations that fill its handshake queue, transport messages for no
// session, odd-sized junk and large datagrams.
void flood(std::chrono::seconds secs, int threads) {
  std::atomic<uint64_t> sent{0};
  auto end = std::chrono::steady_clock::now() + secs;
  std::vector<std::jthread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      std::vector<uint8_t> buf(60000);
      uint64_t x = 0x9e3779b97f4a7c15ULL * uint64_t(t + 1);
      size_t sizes[] = {148, 1400, 92, 64, 32, 60000, 9000};
      uint8_t types[] = {1, 4, 2, 4, 3, 4, 1};
      uint64_t n = 0;
      while (std::chrono::steady_clock::now() < end) {
        size_t k = n++ % std::size(sizes);
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        std::memcpy(buf.data() + 4, &x, sizeof x);
        buf[0] = types[k];
        ::sendto(fd, buf.data(), sizes[k], MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      sent += n;
      ::close(fd);
    });
  ts.clear();
  std::printf("  flood: %llu datagrams from %d threads in %lld s\n", static_cast<unsigned long long>(sent.load()),
              threads, static_cast<long long>(secs.count()));
}

int arg(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  auto floodSecs = std::chrono::seconds(arg(argc, argv, "--flood-seconds", 5));
  auto settle = std::chrono::seconds(arg(argc, argv, "--settle-seconds", 12));
  int bigPeers = arg(argc, argv, "--peers", 20000);
  // The allocator as vintrel's main sets it up.
  mallopt(M_ARENA_MAX, 2);
  // Before any thread exists, so that every task of the engine shares it.
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "memory_bench: needs root (a network namespace of its own)\n");
    return 1;
  }
  if (auto r = sys::setLinkUp("lo"); !r) {
    std::fprintf(stderr, "memory_bench: lo: %s\n", r.error().what());
    return 1;
  }
  auto kp = wgkey::Generate();
  auto dk = disco::GenerateKey();
  client::State st;
  st.privateKey = kp->privateKey;
  st.publicKey = kp->publicKey;
  st.interface = "velmora0";
  st.listenPort = kPort;
  auto e = engine::newEngine("", *dk, {}, st);
  if (!e) {
    std::fprintf(stderr, "memory_bench: engine: %s\n", e.error().what());
    return 1;
  }
  auto& eng = **e;
  std::string small = mapText(3);
  if (auto r = applyText(eng, small); !r) {
    std::fprintf(stderr, "memory_bench: map: %s\n", r.error().what());
    return 1;
  }
  std::this_thread::sleep_for(settle);
  double idle = rssMB();
  std::printf("idle with 3 peers:           %7.1f MB\n", idle);

  Peak during;
  flood(floodSecs, 4);
  double floodPeak = during.stop();
  std::this_thread::sleep_for(settle);
  double afterFlood = rssMB();
  std::printf("datagram flood:       peak   %7.1f MB, %lld s later %7.1f MB (%+.1f MB over idle)\n", floodPeak,
              static_cast<long long>(settle.count()), afterFlood, afterFlood - idle);

  // The map's text as it arrives: what making it here took is handed back
  // first, so the peak is the node's own.
  std::string big = mapText(bigPeers);
  malloc_trim(0);
  Peak during2;
  {
    auto t0 = std::chrono::steady_clock::now();
    // As the node reads it: peers decoded one at a time, and the answer's
    // text gone before the map is applied.
    client::mapResponse m;
    {
      auto d = client::mapResponse::decode(big);
      if (d) m = std::move(*d);
      std::string().swap(big);
    }
    auto t1 = std::chrono::steady_clock::now();
    double decoded = rssMB();
    double cpu0 = threadCPUms();
    if (auto r = eng.apply(client::State{}, m); !r) std::fprintf(stderr, "memory_bench: big map: %s\n", r.error().what());
    double applyCPU = threadCPUms() - cpu0;
    auto t2 = std::chrono::steady_clock::now();
    double withBig = rssMB();
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("%d-peer map, first application: %7.1f ms (decoding %.1f ms, applying %.1f ms, %.1f ms of it on the "
                "applying thread's CPU)\n",
                bigPeers, ms(t2 - t0), ms(t1 - t0), ms(t2 - t1), applyCPU);
    std::printf("%d-peer map decoded:          %7.1f MB\n", bigPeers, decoded);
    std::printf("%d-peer map applied:          %7.1f MB, %.0f bytes per peer over idle\n", bigPeers, withBig,
                (withBig - idle) * 1024 * 1024 / bigPeers);
  }
  if (auto r = applyText(eng, small); !r) std::fprintf(stderr, "memory_bench: map: %s\n", r.error().what());
  double mapPeak = during2.stop();
  std::this_thread::sleep_for(settle);
  double afterMap = rssMB();
  std::printf("%d-peer map, then 3: peak   %7.1f MB, %lld s later %7.1f MB (%+.1f MB over idle)\n", bigPeers,
              mapPeak, static_cast<long long>(settle.count()), afterMap, afterMap - idle);
  eng.close(false);
  return 0;
}
