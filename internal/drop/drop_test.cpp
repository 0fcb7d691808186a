#include "drop/drop.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/testing/eventually.h"
#include "base/testing/loopback.h"
#include "http/socket.h"
#include "http/testutil_test.h"

namespace vintrel::drop {
namespace {

namespace fs = std::filesystem;

TEST(CleanName, Table) {
  const std::string longStem(250, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "report.pdf", "report.pdf"},
      {"climbs out with .. and back-slashes", R"(..\..\Windows\system32\evil.dll)", "evil.dll"},
      {"climbs out with slashes", "../../etc/passwd", "passwd"},
      {"reserved stem", "con.txt", "_con.txt"},
      {"reserved stem in capitals", "LPT9", "_LPT9"},
      {"not reserved", "COM10.txt", "COM10.txt"},
      {"dots and blanks at the end", "notes.txt. . ", "notes.txt"},
      {"dots at the start", "..hidden", "hidden"},
      {"only dots and blanks", ". . .", ""},
      {"windows characters", "a<b>c:d\"e|f?g*h", "a_b_c_d_e_f_g_h"},
      {"control characters", std::string("a\x01" "b\x7f" "c"), "a_b_c"},
      {"right-to-left override", "invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"broken UTF-8, one _ per run", std::string("a\xff\xfe" "b"), "a_b"},
      {"long with a short extension", longStem + ".txt", std::string(196, 'a') + ".txt"},
      {"long with a long extension", longStem + "." + std::string(30, 'x'), std::string(200, 'a')},
      {"cut between the bytes of a character", std::string(199, 'a') + "\u00e9\u00e9", std::string(199, 'a')},
      {"blank around", "  hello.txt  ", "hello.txt"},
      // Invisible characters make one name look like another.
      {"zero-width space", "invoice\u200B.pdf", "invoice.pdf"},
      {"byte-order mark in front", "\uFEFFreport.pdf", "report.pdf"},
      {"zero-width joiner and non-joiner", "a\u200Db\u200Cc.txt", "abc.txt"},
      {"word joiner and soft hyphen", "pass\u2060wo\u00ADrds.txt", "passwords.txt"},
      {"direction marks", "\u200Fabc\u200E.txt", "abc.txt"},
      {"only invisible characters", "\u200B\uFEFF\u2060", ""},
      {"invisible before a reserved stem", "\u200Bcon.txt", "_con.txt"},
      {"a visible non-ASCII name is kept", "r\u00e9sum\u00e9 \u65e5\u672c.txt", "r\u00e9sum\u00e9 \u65e5\u672c.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanName(c.in), c.out) << c.name;
}

using ::vintrel::base::testing::eventually;

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::string s(fs::file_size(p), '\0');
  f.read(s.data(), std::streamsize(s.size()));
  return s;
}

void writeFile(const fs::path& p, std::string_view s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// A receiver on a loopback port and a sender that dials it.
class DropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::path(::testing::TempDir()) / fmt::format("drop-{}-{}", ::getpid(), counter++);
    fs::remove_all(dir);
    fs::create_directories(dir);
    inbox = dir / "inbox";
    rx.Allow = [this](const std::string& ip) {
      // Drops under way are admitted side by side.
      {
        std::lock_guard l(mu);
        seenIP = ip;
      }
      return refuse.empty() ? Admission{"laptop", true, ""} : Admission{"", false, refuse};
    };
    rx.Dir = [this]() -> base::Result<std::string> { return inbox.string(); };
    rx.Saved = [this](const std::string& path, const std::string& from, uint64_t size) {
      std::lock_guard l(mu);
      saved.push_back(fmt::format("{} {} {}", path, from, size));
    };
    router.handle("POST", std::string(kPath), [this](http::ServerRequest& q, http::ServerResponse& r) { rx.ServeHTTP(q, r); });
    http::ServerOptions o;
    o.streamBody = Streams;
    server = std::make_unique<http::Server>(router.handler(), o);
    auto p = server->listen("127.0.0.1:0");
    ASSERT_TRUE(p);
    port = *p;
    dial = [this](const base::Context& ctx, std::string_view, std::string_view) -> base::Result<std::unique_ptr<http::Stream>> {
      VASSIGN(auto s, http::detail::dialTCP(ctx, "127.0.0.1", port, std::chrono::steady_clock::now() + 5s));
      return std::unique_ptr<http::Stream>(std::move(s));
    };
  }
  void TearDown() override {
    server->stop(0s);
    if (savedFree) freeBytes = *savedFree;
    fs::remove_all(dir);
  }
  // The receive folder's file system reports this much free, until the test ends.
  void fakeFree(uint64_t bytes) {
    if (!savedFree) savedFree = freeBytes;
    freeBytes = [bytes](int) -> std::optional<uint64_t> { return bytes; };
    fs::create_directories(inbox);
  }
  // A drop's request header.
  static std::string dropHead(const std::string& name, size_t size) {
    return fmt::format("POST /drop/v0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Drop-Name: {}\r\n"
                       "Content-Length: {}\r\n\r\n",
                       name, size);
  }

  base::Status send(const fs::path& p, const std::string& as = "", const Progress& progress = nullptr) {
    return SendVia(base::Context::background(), dial, "127.0.0.1", p.string(), as, progress);
  }
  std::set<std::string> inboxNames() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(inbox)) out.insert(e.path().filename().string());
    return out;
  }
  // A raw request to the receiver; the status line and body of its answer.
  std::string raw(const std::string& request, bool hangUp = false) {
    auto s = http::detail::dialTCP(base::Context::background(), "127.0.0.1", port, std::chrono::steady_clock::now() + 5s);
    EXPECT_TRUE(s);
    (*s)->setDeadline(std::chrono::steady_clock::now() + 10s);
    EXPECT_TRUE((*s)->write(request));
    if (hangUp) ::shutdown((*s)->core()->fd, SHUT_WR);
    std::string out;
    char buf[4096];
    while (auto n = (*s)->read(buf, sizeof buf)) out.append(buf, *n);
    size_t eol = out.find("\r\n");
    size_t body = out.find("\r\n\r\n");
    return out.substr(0, eol) + "|" + (body == std::string::npos ? "" : out.substr(body + 4));
  }

  static inline int counter = 0;
  fs::path dir, inbox;
  Receiver rx;
  http::Router router;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
  Dialer dial;
  std::string refuse;
  std::string seenIP;  // under mu, as saved
  std::mutex mu;
  std::vector<std::string> saved;
  std::optional<decltype(freeBytes)> savedFree;
};

TEST_F(DropTest, FileArrivesWholeAndRepeatsAreNumbered) {
  fs::path src = dir / "notes.txt";
  writeFile(src, "hello, drop");
  ASSERT_TRUE(send(src)) << "first";
  EXPECT_EQ(readAll(inbox / "notes.txt"), "hello, drop");
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seenIP, "127.0.0.1");
  }
  struct stat st {};
  ASSERT_EQ(::stat((inbox / "notes.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(send(src));
  EXPECT_EQ(inboxNames(), (std::set<std::string>{"notes.txt", "notes (2).txt", "notes (3).txt", "notes (4).txt"}));
  std::lock_guard l(mu);
  ASSERT_EQ(saved.size(), 4u);
  EXPECT_EQ(saved[3], (inbox / "notes (4).txt").string() + " laptop 11");
}

TEST_F(DropTest, NamesAndLinksCannotLeadOutOfTheFolder) {
  fs::path src = dir / "payload";
  writeFile(src, "x");
  fs::path outside = dir / "outside";
  writeFile(outside, "keep");
  fs::create_directories(inbox);
  fs::create_symlink(outside, inbox / "report.txt");
  fs::create_symlink(dir, inbox / "up");

  ASSERT_TRUE(send(src, "../../outside"));
  ASSERT_TRUE(send(src, R"(..\up\report.txt)"));
  ASSERT_TRUE(send(src, "up"));
  EXPECT_EQ(readAll(outside), "keep") << "a link in the folder is never written through";
  EXPECT_TRUE(fs::is_symlink(inbox / "report.txt"));
  EXPECT_EQ(inboxNames(), (std::set<std::string>{"outside", "report.txt", "report (2).txt", "up", "up (2)"}));
  EXPECT_EQ(readAll(inbox / "report (2).txt"), "x");
}

TEST_F(DropTest, RefusalsReachTheSender) {
  fs::path src = dir / "a.bin";
  writeFile(src, "abc");
  refuse = "only your own devices can send files to this PC";
  auto r = send(src);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), refuse);

  auto dots = send(src, ". . ");
  ASSERT_FALSE(dots);
  EXPECT_EQ(dots.error().message(), "\". . \" can't be a file name");

  fs::path folder = dir / "folder";
  fs::create_directories(folder);
  auto f = send(folder);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), folder.string() + " is a folder: send the files in it, or zip it first");

  Reader none = [](void*, size_t) -> base::Result<size_t> { return size_t(0); };
  auto big = SendReaderVia(base::Context::background(), dial, "127.0.0.1", "big", none, kMaxSize + 1, nullptr);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "too big: files up to 64 GB are sent");
}

TEST_F(DropTest, ReceiverAnswersTable) {
  const std::string head = "POST /drop/v0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool hangUp;
    std::string answer;
  } cases[] = {
      {"no name", head + "Content-Length: 1\r\n\r\nx", false, "HTTP/1.1 400 Bad Request|the file needs a name\n"},
      {"name of dots", head + "X-Drop-Name: ..%20.\r\nContent-Length: 1\r\n\r\nx", false,
       "HTTP/1.1 400 Bad Request|the file needs a name\n"},
      {"bad escape", head + "X-Drop-Name: a%zz\r\nContent-Length: 1\r\n\r\nx", false,
       "HTTP/1.1 400 Bad Request|the file needs a name\n"},
      {"chunked", head + "X-Drop-Name: a\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n", false,
       "HTTP/1.1 411 Length Required|say how big the file is (Content-Length)\n"},
      {"over 64 GiB", head + "X-Drop-Name: a\r\nContent-Length: 68719476737\r\n\r\n", false,
       "HTTP/1.1 413 Payload Too Large|too big: files up to 64 GB are taken\n"},
      {"cut short", head + "X-Drop-Name: short.txt\r\nContent-Length: 20\r\n\r\n0123456789", true,
       "HTTP/1.1 400 Bad Request|didn't save it: the file was cut short\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(raw(c.request, c.hangUp), c.answer) << c.name;
  EXPECT_TRUE(inboxNames().empty()) << "no part file is left behind";
}

TEST_F(DropTest, AFileThatCannotFitIsRefusedBeforeItIsSent) {
  auto saved = freeBytes;
  freeBytes = [](int) -> std::optional<uint64_t> { return uint64_t(1) << 20; };
  std::string answer = raw("POST /drop/v0 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Drop-Name: big.bin\r\n"
                           "Content-Length: 3221225472\r\n\r\n");
  freeBytes = saved;
  EXPECT_EQ(answer,
            "HTTP/1.1 507 Insufficient Storage|didn't save it: there isn't room for 3.0 GB here (1.0 MB free): make room "
            "on that computer, then send it again\n");
  EXPECT_TRUE(inboxNames().empty());
}

// Three 30 MB drops at once into 40 MB: the room the first announced counts
// against the others, which are refused before they send anything, and the
// room comes back when it is done.
TEST_F(DropTest, DropsUnderWayHoldTheRoomTheyAnnounced) {
  fakeFree(uint64_t(40) << 20);
  const size_t size = size_t(30) << 20;
  auto head = [&](const std::string& name) { return dropHead(name, size); };
  auto first = http::detail::dialTCP(base::Context::background(), "127.0.0.1", port, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(first);
  (*first)->setDeadline(std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE((*first)->write(head("first.bin")));
  // Its temporary file shows it got past the check.
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : inboxNames())
      if (n.starts_with(".incoming-")) return true;
    return false;
  }));
  const std::string full = "HTTP/1.1 507 Insufficient Storage|didn't save it: there isn't room for 30.0 MB here (10.0 MB "
                           "free): make room on that computer, then send it again\n";
  EXPECT_EQ(raw(head("second.bin")), full);
  EXPECT_EQ(raw(head("third.bin")), full);

  ASSERT_TRUE((*first)->write(std::string(size, 'f')));
  std::string out;
  char buf[4096];
  while (auto n = (*first)->read(buf, sizeof buf)) out.append(buf, *n);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 204")) << out;
  EXPECT_EQ(inboxNames(), std::set<std::string>{"first.bin"}) << "no part files left";

  fs::path again = dir / "again.bin";
  writeFile(again, std::string(size, 'a'));
  EXPECT_TRUE(send(again)) << "the room is given back when a drop is done";
}

// What a drop only announced holds room against its own machine's later
// drops, not against another machine's: one machine that announces the
// whole disk and sends slowly keeps nobody else out.
TEST_F(DropTest, AnnouncedSizesHoldRoomOnlyAgainstTheirOwnMachine) {
  fakeFree(uint64_t(40) << 20);
  auto head = dropHead;
  // From the loopback address `from`: the answer's status line and body.
  auto from = [&](const char* ip, const std::string& request) {
    base::Fd s(base::testing::dialLoopback(port, ip));
    EXPECT_GE(s.get(), 0);
    timeval tv{20, 0};
    ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(s.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, size_t(n));
    size_t eol = out.find("\r\n"), body = out.find("\r\n\r\n");
    return out.substr(0, eol) + "|" + (body == std::string::npos ? "" : out.substr(body + 4));
  };
  base::Fd hog(base::testing::dialLoopback(port, "127.0.0.2"));
  ASSERT_GE(hog.get(), 0);
  std::string announce = head("all.bin", size_t(39) << 20);
  ASSERT_EQ(::send(hog.get(), announce.data(), announce.size(), MSG_NOSIGNAL), ssize_t(announce.size()));
  ASSERT_EQ(::send(hog.get(), "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(eventually([&] {
    for (const auto& n : inboxNames())
      if (n.starts_with(".incoming-")) return true;
    return false;
  }));

  const size_t size = size_t(20) << 20;
  EXPECT_EQ(from("127.0.0.3", head("other.bin", size) + std::string(size, 'o')), "HTTP/1.1 204 No Content|")
      << "another machine's drop fits in what was only announced";
  EXPECT_EQ(from("127.0.0.2", head("more.bin", size)),
            "HTTP/1.1 507 Insufficient Storage|didn't save it: there isn't room for 20.0 MB here (1.0 MB free): make "
            "room on that computer, then send it again\n")
      << "the announcing machine's own next drop counts all it announced";
}

// Each way a send fails says what went wrong: an old receiver, nothing
// listening there, no answer to the connection, a connection ended without
// an answer.
TEST_F(DropTest, SenderReportsWhatWentWrong) {
  http::Router other;
  other.handle("POST", "/nothing", [](http::ServerRequest&, http::ServerResponse&) {});
  http::Server old(other.handler());
  auto oldPort = old.listen("127.0.0.1:0");
  ASSERT_TRUE(oldPort);
  http::testing::deadPorts dead;
  // Reads the whole request, then hangs up without a word.
  uint16_t mutePort = 0;
  int mute = base::testing::listenLoopback(&mutePort, 4);
  ASSERT_GE(mute, 0);
  std::thread hangUp([mute] {
    int c = ::accept(mute, nullptr, nullptr);
    if (c < 0) return;
    std::string got;
    char buf[4096];
    for (ssize_t n; got.find("\r\n\r\nabc") == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;)
      got.append(buf, size_t(n));
    ::close(c);
  });

  auto to = [](uint16_t port, base::Duration wait) -> Dialer {
    return [port, wait](const base::Context& ctx, std::string_view, std::string_view) -> base::Result<std::unique_ptr<http::Stream>> {
      VASSIGN(auto s, http::detail::dialTCP(ctx, "127.0.0.1", port, std::chrono::steady_clock::now() + wait));
      return std::unique_ptr<http::Stream>(std::move(s));
    };
  };
  fs::path src = dir / "a.txt";
  writeFile(src, "abc");
  struct Case {
    const char* name;
    Dialer dial;
    std::string error;
  } cases[] = {
      {"an old receiver", to(*oldPort, 5s), "it doesn't take files yet: update it to 0.8.7 or later"},
      {"nothing listens", to(dead.refused, 5s), "nothing answers on port 41115 there: the Velmora app isn't running on it"},
      {"the connection isn't answered", to(dead.unanswered, 1s), "it didn't answer within 10s: is it on and connected?"},
      {"hung up without an answer", to(mutePort, 5s), "it ended the connection without an answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SendVia(base::Context::background(), c.dial, "127.0.0.1", src.string(), "", nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto refused = SendVia(base::Context::background(), to(dead.refused, 5s), "127.0.0.1", src.string(), "", nullptr);
  EXPECT_TRUE(refused.error().is(ErrNotListening)) << "callers can tell";
  hangUp.join();
  ::close(mute);
  old.stop(0s);
}

// A receiver that stops taking the file (its service killed, its network
// gone) fails the send once nothing has gone through for a while.
TEST_F(DropTest, ASendThatStallsFailsWithAMessage) {
  // Reads the header, then nothing more.
  int mute = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(mute, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  ASSERT_EQ(::bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(mute, reinterpret_cast<sockaddr*>(&a), &alen), 0);
  ASSERT_EQ(::listen(mute, 4), 0);
  uint16_t mutePort = ntohs(a.sin_port);
  std::atomic<bool> done{false};
  std::thread stuck([&] {
    int c = ::accept(mute, nullptr, nullptr);
    if (c < 0) return;
    char buf[512];
    (void)::read(c, buf, sizeof buf);
    while (!done) std::this_thread::sleep_for(10ms);
    ::close(c);
  });
  base::Duration saved = stallLimit;
  stallLimit = 500ms;
  Dialer toMute = [mutePort](const base::Context& ctx, std::string_view, std::string_view) -> base::Result<std::unique_ptr<http::Stream>> {
    VASSIGN(auto s, http::detail::dialTCP(ctx, "127.0.0.1", mutePort, std::chrono::steady_clock::now() + 5s));
    return std::unique_ptr<http::Stream>(std::move(s));
  };
  Reader zeros = [](void* buf, size_t n) -> base::Result<size_t> {
    std::memset(buf, 0, n);
    return n;
  };
  auto r = SendReaderVia(base::Context::background(), toMute, "127.0.0.1", "big.bin", zeros, uint64_t(1) << 30, nullptr);
  stallLimit = saved;
  done = true;
  stuck.join();
  ::close(mute);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the transfer stalled: nothing went through for 500ms; check that it's on and connected, then send it again");
}

// Part files that receives killed midway left behind go when a folder is
// received into; a receive under way keeps its own.
TEST_F(DropTest, PartFilesOfKilledReceivesAreSwept) {
  fs::create_directories(inbox);
  writeFile(inbox / ".incoming-0123456789abcdef.part", "half a file");
  writeFile(inbox / ".incoming-notours.part", "keep");
  writeFile(inbox / "notes.part", "keep");
  // A receive under way when the next one arrives.
  auto slow = http::detail::dialTCP(base::Context::background(), "127.0.0.1", port, std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(slow);
  ASSERT_TRUE((*slow)->write(std::string_view("POST /drop/v0 HTTP/1.1\r\nHost: x\r\nX-Drop-Name: slow.bin\r\n"
                                              "Content-Length: 10\r\n\r\nabc")));
  std::string live;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(inbox)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".incoming-") && n != ".incoming-0123456789abcdef.part" && n != ".incoming-notours.part")
        live = n;
    }
    return !live.empty();
  }));
  EXPECT_FALSE(fs::exists(inbox / ".incoming-0123456789abcdef.part")) << "swept as the folder was opened";

  writeFile(inbox / ".incoming-fedcba9876543210.part", "left by another killed receive");
  fs::path src = dir / "b.txt";
  writeFile(src, "b");
  ASSERT_TRUE(send(src));
  EXPECT_TRUE(fs::exists(inbox / live)) << "a receive under way keeps its part file";
  EXPECT_FALSE(fs::exists(inbox / ".incoming-fedcba9876543210.part"));
  EXPECT_TRUE(fs::exists(inbox / ".incoming-notours.part"));
  EXPECT_TRUE(fs::exists(inbox / "notes.part"));
  ASSERT_TRUE((*slow)->write(std::string_view("defghij")));
  (*slow)->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  char buf[256];
  auto n = (*slow)->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::string(buf, *n).starts_with("HTTP/1.1 204")) << std::string(buf, *n);
  EXPECT_EQ(readAll(inbox / "slow.bin"), "abcdefghij");
}

// The sender hears where the file went on the receiver.
TEST_F(DropTest, TheSenderHearsWhereTheFileWent) {
  fs::path src = dir / "where.txt";
  writeFile(src, "here");
  Receipt got;
  ASSERT_TRUE(SendVia(base::Context::background(), dial, "127.0.0.1", src.string(), "", nullptr, &got));
  EXPECT_EQ(got.savedAs, (inbox / "where.txt").string());
  EXPECT_FALSE(got.forAdmins);
  ASSERT_TRUE(SendVia(base::Context::background(), dial, "127.0.0.1", src.string(), "", nullptr, &got));
  EXPECT_EQ(got.savedAs, (inbox / "where (2).txt").string());
}

TEST_F(DropTest, ProgressAndCancel) {
  // 3 MiB in 64 KiB reads: the first read reports, and the last byte does.
  const uint64_t size = 3 << 20;
  uint64_t fed = 0;
  Reader r = [&](void* buf, size_t n) -> base::Result<size_t> {
    n = size_t(std::min<uint64_t>({n, 64 << 10, size - fed}));
    std::memset(buf, 'z', n);
    fed += n;
    return n;
  };
  std::vector<std::pair<uint64_t, uint64_t>> reports;
  ASSERT_TRUE(SendReaderVia(base::Context::background(), dial, "127.0.0.1", "zzz", r, size,
                            [&](uint64_t sent, uint64_t total) { reports.emplace_back(sent, total); }));
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports.front(), std::make_pair(uint64_t(64 << 10), size));
  EXPECT_EQ(reports.back(), std::make_pair(size, size));
  EXPECT_EQ(fs::file_size(inbox / "zzz"), size);

  // Cancelled part way: the context's error, and nothing left behind.
  auto [ctx, cancel] = base::withCancel(base::Context::background());
  fed = 0;
  Reader slow = [&](void* buf, size_t n) -> base::Result<size_t> {
    if (fed >= (1 << 20)) {
      cancel();
      std::this_thread::sleep_for(50ms);
    }
    n = size_t(std::min<uint64_t>({n, 64 << 10, size - fed}));
    std::memset(buf, 'y', n);
    fed += n;
    return n;
  };
  auto c = SendReaderVia(ctx, dial, "127.0.0.1", "cancelled", slow, size, nullptr);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(base::ErrCanceled)) << c.error().message();
  EXPECT_TRUE(eventually([&] { return inboxNames() == std::set<std::string>{"zzz"}; }));
}

TEST_F(DropTest, ZerosArriveAsHoles) {
  fs::path src = dir / "sparse.img";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
    ASSERT_EQ(::pwrite(fd, "tail", 4, (64 << 20) - 4), 4);
    ::close(fd);
  }
  ASSERT_TRUE(send(src));
  EXPECT_EQ(readAll(inbox / "sparse.img"), readAll(src));
  struct stat st {};
  ASSERT_EQ(::stat((inbox / "sparse.img").c_str(), &st), 0);
  EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(8) << 20) << "the zeros take no room";
}

}  // namespace
}  // namespace vintrel::drop
