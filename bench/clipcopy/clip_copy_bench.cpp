// Resident memory of the service's clipboard inbox while many of the
// owner's machines send it a large picture copy at once ("POST /clip/v0"
// on its peer port), and after they all were answered. The inbox keeps
// the newest copy, so what stays is about one picture.
//
//   build/bench/clipcopy/clip_copy_bench [--senders 32] [--mb 13]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/codec.h"
#include "daemon/daemon.h"

using namespace vintrel;
using namespace std::chrono_literals;

namespace {

double statusMB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::stod(line.substr(n)) / 1024;
  return 0;
}

// A PNG signature and header, then noise: what the inbox checks of a picture.
std::string picture(size_t size) {
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR\0\0\x04\0\0\0\x04\0\x08\x06\0\0\0", 21);
  png += std::string(4, '\0');
  std::mt19937_64 rng(7);
  while (png.size() < size) png += char(rng());
  return png;
}

std::string send(const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{}, dst{};
  src.sin_family = dst.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &src.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  dst.sin_port = htons(uint16_t(std::atoi(std::getenv("CLIP_BENCH_PORT"))));
  if (::bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(s);
    return "connect failed";
  }
  for (size_t at = 0; at < request.size();) {
    ssize_t n = ::send(s, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += size_t(n);
  }
  char buf[256];
  ssize_t n = ::recv(s, buf, sizeof buf - 1, 0);
  ::close(s);
  if (n <= 0) return "no answer";
  std::string out(buf, size_t(n));
  return out.substr(0, out.find("\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
  int senders = 32;
  size_t mb = 13;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--senders") == 0) senders = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mb") == 0) mb = size_t(std::atoi(argv[i + 1]));
  }
  auto dir = std::filesystem::temp_directory_path() / ("clip-copy-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    daemon::Daemon d;
    d.opts.StateDir = dir.string();
    d.clips().listenPort = 0;
    d.clips().device = "";
    client::Status st;
    st.self.name = "alpha";
    st.self.ipv4 = "127.0.0.1";
    st.self.user = "owner@example.com";
    client::Peer beta;
    beta.name = "beta";
    beta.ipv4 = "127.0.0.2";
    beta.user = st.self.user;
    beta.online = true;
    st.peers = {beta};
    d.clips().sync(st);
    setenv("CLIP_BENCH_PORT", std::to_string(d.clips().boundPort()).c_str(), 1);

    // The body as the app sends it: the picture in base64 makes mb MB.
    std::string png = picture(mb * 1000 * 1000 / 4 * 3);
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::string body = R"({"text":"","image":")" + base::base64Encode(png) + R"(","at":)" + std::to_string(now) +
                       R"(,"sent":)" + std::to_string(now) + "}";
    std::string request = "POST /clip/v0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
    png.clear();
    png.shrink_to_fit();
    body.clear();
    body.shrink_to_fit();
    double before = statusMB("VmRSS:");
    std::atomic<bool> done{false};
    std::atomic<double> peak{before};
    std::thread sampler([&] {
      while (!done) {
        double v = statusMB("VmRSS:");
        if (v > peak) peak = v;
        std::this_thread::sleep_for(5ms);
      }
    });
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> answers(static_cast<size_t>(senders), std::string());
    {
      std::vector<std::jthread> ts;
      for (int i = 0; i < senders; i++) ts.emplace_back([&, i] { answers[size_t(i)] = send(request); });
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::this_thread::sleep_for(500ms);
    done = true;
    sampler.join();
    double after = statusMB("VmRSS:");
    std::map<std::string, int> tally;
    for (auto& a : answers) tally[a]++;
    // The request text itself (shared by the senders) is in every figure.
    std::printf("%d senders, %.1f MB bodies: resident %.0f MB before, peak %.0f MB, %.0f MB after (%.1f s)\n", senders,
                double(request.size()) / 1e6, before, peak.load(), after, secs);
    for (auto& [a, n] : tally) std::printf("  %d x %s\n", n, a.c_str());
    d.Stop();
  }
  std::filesystem::remove_all(dir);
  return 0;
}
