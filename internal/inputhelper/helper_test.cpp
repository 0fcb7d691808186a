#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/test_util.h"
#include "inputhelper/inputhelper.h"

namespace vintrel::inputhelper {
namespace {

using base::testing::readAll;
using base::testing::TempDir;

struct countingSink : Sink {
  std::mutex mu;
  std::vector<Device> got;
  base::Status write(Device d, std::span<const input_event>) override {
    std::lock_guard l(mu);
    got.push_back(d);
    return {};
  }
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
};

sockaddr_un abstractAddr(const std::string& name, socklen_t& len) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return a;
}

// A listening abstract socket, as the service makes it.
int listenOn(const std::string& name) {
  socklen_t len;
  sockaddr_un a = abstractAddr(name, len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0) << std::strerror(errno);
  EXPECT_EQ(::listen(fd, 4), 0);
  return fd;
}

int dial(const std::string& name) {
  socklen_t len;
  sockaddr_un a = abstractAddr(name, len);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendText(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }

// Whether the other side closed the connection (within 5 s).
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return false;
  char c;
  // A close with our bytes unread shows as a reset.
  ssize_t n = ::read(fd, &c, 1);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

constexpr char kToken[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct runFixture {
  std::string name = "vintrel-input-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  countingSink sink;
  std::future<base::Status> done;
  static inline std::atomic<int> counter{0};

  void start(std::chrono::milliseconds idle = std::chrono::milliseconds(5000), uid_t peer = ::getuid(),
             pads* controllers = nullptr) {
    RunOptions o;
    o.listenFd = listenOn(name);
    o.token = kToken;
    o.peerUid = peer;
    o.sink = &sink;
    o.controllers = controllers;
    o.idle = idle;
    o.tokenWait = std::chrono::milliseconds(500);
    done = std::async(std::launch::async, [o] { return RunWith(o); });
  }
  bool ended(std::chrono::milliseconds within) { return done.wait_for(within) == std::future_status::ready; }
  // One connection that sends the token and lines, then ends its side; the
  // helper ended with it. The connection, for what the helper answered.
  int feed(const std::string& lines) {
    int c = dial(name);
    EXPECT_GE(c, 0);
    sendText(c, std::string(kToken) + "\n" + lines);
    ::shutdown(c, SHUT_WR);
    EXPECT_TRUE(ended(std::chrono::seconds(5)));
    EXPECT_TRUE(done.get());
    return c;
  }
};

TEST(Run, TokenThenRecordsInOnePacket) {
  runFixture f;
  f.start();
  int c = dial(f.name);
  ASSERT_GE(c, 0);
  sendText(c, std::string(" ") + kToken + " \n{\"m\":[1,2,0,1]}\n{\"k\":[30,0]}\nnot json\n{\"k\":[30,2]}");
  ASSERT_TRUE(f.ended(std::chrono::milliseconds(100)) == false);
  ::shutdown(c, SHUT_WR);
  ASSERT_TRUE(f.ended(std::chrono::seconds(5))) << "the helper ends with its one connection";
  EXPECT_TRUE(f.done.get());
  // The last line had no line end: it is dropped.
  EXPECT_EQ(f.sink.got, (std::vector<Device>{Device::mouse, Device::keyboard}));
  ::close(c);
  EXPECT_EQ(dial(f.name), -1) << "nobody else gets in afterwards";
}

// Controllers as a fake bus makes them: what each slot's device got.
struct fakeBus : padBus {
  struct log {
    std::mutex mu;
    std::vector<std::string> got;  // "plug 1", "write 1 <events>", "remove 1"
    void add(std::string l) {
      std::lock_guard g(mu);
      got.push_back(std::move(l));
    }
  };
  struct device : padDevice {
    device(std::shared_ptr<log> l, int slot) : l_(std::move(l)), slot_(slot) {}
    ~device() override { l_->add("remove " + std::to_string(slot_)); }
    base::Status write(std::span<const input_event> events) override {
      l_->add("write " + std::to_string(slot_) + " " + std::to_string(events.size()));
      return {};
    }
    std::shared_ptr<log> l_;
    int slot_;
  };
  explicit fakeBus(std::shared_ptr<log> l) : l_(std::move(l)) {}
  base::Status open() override { return {}; }
  base::Result<std::unique_ptr<padDevice>> plug(int slot) override {
    l_->add("plug " + std::to_string(slot));
    return std::unique_ptr<padDevice>(std::make_unique<device>(l_, slot));
  }
  std::shared_ptr<log> l_;
};

TEST(Run, ControllersAreMadeFedAndRemovedForTheConnection) {
  runFixture f;
  auto log = std::make_shared<fakeBus::log>();
  busPads controllers(std::make_unique<fakeBus>(log));
  f.start(std::chrono::milliseconds(5000), ::getuid(), &controllers);
  ::close(f.feed("{\"p\":[1,4096,0,0,0,0,0,0]}\n"
                 "{\"p\":[1,0,255,0,0,0,0,0]}\n"
                 "{\"p\":[5,0,0,0,0,0,0,0]}\n"
                 "{\"p\":[2,0,0,0,0,0,0,0]}\n"
                 "{\"p\":[1]}\n"
                 "{\"k\":[30,0]}\n"));
  size_t events = padEvents(std::array<int32_t, kPadValues>{}).size();
  std::lock_guard g(log->mu);
  EXPECT_EQ(log->got, (std::vector<std::string>{"plug 1", "write 1 " + std::to_string(events),
                                                "write 1 " + std::to_string(events), "plug 2",
                                                "write 2 " + std::to_string(events), "remove 1", "remove 2"}))
      << "slot 5 is no slot; the connection's end removes what is left";
  EXPECT_EQ(f.sink.got, std::vector<Device>{Device::keyboard});
}

// The helper can't make the viewer's controller (no uinput device): it
// says why on the connection, once, and input goes on.
TEST(Run, AControllerThatCantBeMadeIsAnsweredOnceAndInputGoesOn) {
  runFixture f;
  busPads controllers(uinputBus("/nonexistent/uinput"));
  f.start(std::chrono::milliseconds(5000), ::getuid(), &controllers);
  int c = f.feed("{\"p\":[0,4096,0,0,0,0,0,0]}\n"
                 "{\"k\":[30,0]}\n"
                 "{\"p\":[1,0,0,0,0,0,0,0]}\n"
                 "{\"k\":[30,2]}\n");
  std::string answered;
  char b[512];
  for (ssize_t n; (n = ::read(c, b, sizeof b)) > 0;) answered.append(b, size_t(n));
  ::close(c);
  const std::string why =
      "controllers need the uinput driver, which isn't loaded (as root, \"modprobe uinput\" loads it)";
  EXPECT_EQ(answered, padRefusalLine(why) + "\n");
  EXPECT_EQ(padRefusal(answered.substr(0, answered.size() - 1)), why);
  EXPECT_EQ(f.sink.got, (std::vector<Device>{Device::keyboard, Device::keyboard}));
}

TEST(Run, WrongTokensAreTurnedAway) {
  runFixture f;
  f.start();
  int wrong = dial(f.name);
  sendText(wrong, "ABCDEFGHIJKLMNOPQRSTUVWXYZ2\n{\"k\":[30,0]}\n");
  EXPECT_TRUE(closedByPeer(wrong));
  ::close(wrong);
  int silent = dial(f.name);  // says nothing: closed after the token wait
  EXPECT_TRUE(closedByPeer(silent));
  ::close(silent);
  EXPECT_EQ(f.sink.count(), 0u);

  int right = dial(f.name);
  sendText(right, std::string(kToken) + "\n{\"k\":[30,0]}\n");
  ::shutdown(right, SHUT_WR);
  ASSERT_TRUE(f.ended(std::chrono::seconds(5)));
  EXPECT_EQ(f.sink.count(), 1u);
  ::close(right);
}

TEST(Run, EndsWhenNobodyComesInTime) {
  for (bool wrongOnly : {false, true}) {
    SCOPED_TRACE(wrongOnly ? "reached only by wrong tokens" : "nobody connects");
    runFixture f;
    auto t0 = std::chrono::steady_clock::now();
    f.start(std::chrono::milliseconds(300));
    if (wrongOnly) {
      int c = dial(f.name);
      sendText(c, "WRONG\n");
      EXPECT_TRUE(closedByPeer(c));
      ::close(c);
    }
    ASSERT_TRUE(f.ended(std::chrono::seconds(5)));
    EXPECT_TRUE(f.done.get());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  }
}

TEST(Run, OnlyTheConsoleUserMayConnect) {
  runFixture f;
  // Someone other than the allowed user (and not root) connects.
  uid_t other = ::getuid() == 0 ? 65534 : ::getuid();
  f.start(std::chrono::milliseconds(5000), ::getuid() == 0 ? 4242 : ::getuid() + 1);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    if (::getuid() == 0 && ::setresuid(other, other, other) != 0) ::_exit(2);
    int c = dial(f.name);
    if (c < 0) ::_exit(3);
    std::string line = std::string(kToken) + "\n{\"k\":[30,0]}\n";
    // The helper may close before these bytes even arrive.
    ::signal(SIGPIPE, SIG_IGN);
    if (::write(c, line.data(), line.size()) < 0) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 4);
    ::_exit(closedByPeer(c) ? 0 : 5);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stranger's connection was closed, status "
                                                            << status;
  EXPECT_EQ(f.sink.count(), 0u);
  EXPECT_FALSE(f.ended(std::chrono::milliseconds(50))) << "the helper still waits for its user";
  int c = dial(f.name);  // ourselves: root, or the allowed user
  if (::getuid() == 0) {
    sendText(c, std::string(kToken) + "\n");
    ::shutdown(c, SHUT_WR);
    EXPECT_TRUE(f.ended(std::chrono::seconds(5)));
  }
  ::close(c);
  ::close(fds[0]);
  ::close(fds[1]);
  f.done.wait();
}

TEST(Run, ByHandWithoutTheService) {
  ::unsetenv(kAddrEnv);
  ::unsetenv(kTokenEnv);
  auto r = inputhelper::Run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "input-helper is started by the service");
}

TEST(Spawn, NobodyAtTheConsole) {
  auto saved = activeSeatUser;
  activeSeatUser = [] { return std::optional<SeatUser>(); };
  auto h = Spawn("/bin/true");
  activeSeatUser = saved;
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "no one is signed in at this computer");
}

TEST(Spawn, StartsTheProgramWithItsSocketAndStopsIt) {
  TempDir dir;
  std::string out = dir / "out";
  // Notes its word, its environment and what its descriptor 3 is, then waits.
  std::string script = "#!/bin/sh\n{ echo \"word=$1\"; env | sort; readlink /proc/$$/fd/3; "
                       "cut -d' ' -f6 /proc/$$/stat; } > " + out + ".tmp\nmv " + out + ".tmp " + out + "\nexec sleep 300\n";
  std::string program = dir / "helper.sh";
  ASSERT_TRUE(base::writeFileAtomic(program, script, 0755));
  auto saved = activeSeatUser;
  activeSeatUser = [] { return std::optional<SeatUser>(SeatUser{1000, "c1"}); };
  auto h = Spawn(program);
  activeSeatUser = saved;
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ((*h)->Token.size(), kTokenLen);
  EXPECT_EQ((*h)->Token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  ASSERT_TRUE((*h)->Addr.starts_with("@vintrel-input-"));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!base::fileExists(out) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string got = readAll(out);
  EXPECT_NE(got.find("word=input-helper\n"), std::string::npos) << got;
  EXPECT_NE(got.find("VELMORA_INPUT_ADDR=" + (*h)->Addr + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("VELMORA_INPUT_TOKEN=" + (*h)->Token + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("VELMORA_INPUT_UID=1000\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("HOME="), std::string::npos) << "nothing of the service's environment";
  EXPECT_NE(got.find("socket:["), std::string::npos) << "descriptor 3 is the listening socket: " << got;
  EXPECT_NE(got.find(std::to_string((*h)->pid()) + "\n"), std::string::npos) << "a session of its own: " << got;
  // The socket is the helper's alone: the service kept no copy.
  int c = dial((*h)->Addr.substr(1));
  EXPECT_GE(c, 0) << "the helper's socket takes connections";
  if (c >= 0) ::close(c);

  (*h)->Stop();
  EXPECT_TRUE((*h)->ended());
  EXPECT_NE(::kill((*h)->pid(), 0), 0) << "the helper is gone";
  (*h)->Stop();
}

}  // namespace
}  // namespace vintrel::inputhelper
