#include "pty/pty.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace vintrel::pty {
namespace {

using namespace std::chrono_literals;

// /bin/sh as an interactive shell with the session's environment, so
// tests don't depend on the account's own shell and its start files.
Shell testShell() {
  auto sh = loginShell();
  EXPECT_TRUE(sh) << sh.error().message();
  Shell s = sh ? *sh : Shell{};
  s.path = "/bin/sh";
  s.argv = {"sh", "-i"};
  s.dir = "/";
  return s;
}

std::unique_ptr<Session> start(int cols = 80, int rows = 24) {
  auto s = StartShell(testShell(), cols, rows);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

void send(Session& s, std::string_view text) {
  auto w = s.Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  ASSERT_TRUE(w) << w.error().message();
}

// Everything the terminal shows until the shell's output ends.
std::string readAll(Session& s) {
  std::string out;
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = s.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(ErrEOF)) << n.error().message();
      return out;
    }
    out.append(buf.begin(), buf.begin() + long(*n));
  }
}

// Reads until the output matches re (at most 10 s).
std::string readUntil(Session& s, const std::string& re) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!std::regex_search(out, std::regex(re)) && std::chrono::steady_clock::now() < deadline) {
    auto n = s.Read(buf);
    if (!n) break;
    out.append(buf.begin(), buf.begin() + long(*n));
  }
  return out;
}

// Processes whose session is sid and that haven't ended.
int liveInSession(pid_t sid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || name[0] < '1' || name[0] > '9') continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto p = line.rfind(')');
    char state;
    int ppid, pgrp, s;
    if (p == std::string::npos || std::sscanf(line.c_str() + p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &s) != 4)
      continue;
    if (s == sid && state != 'Z') n++;
  }
  return n;
}

TEST(Pty, SizeTermAndExitCode) {
  auto s = start(100, 30);
  ASSERT_TRUE(s);
  send(*s, "stty size; echo \"term=$TERM\"; exit 3\n");
  std::string out = readAll(*s);
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_NE(out.find("term=xterm-256color"), std::string::npos) << out;
  EXPECT_EQ(s->Wait(), 3);
}

TEST(Pty, Resize) {
  auto s = start();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Resize(132, 43));
  send(*s, "stty size\n");
  EXPECT_NE(readUntil(*s, "43 132").find("43 132"), std::string::npos);
}

TEST(Pty, OutputIsReadWholeBeforeTheEnd) {
  auto s = start();
  ASSERT_TRUE(s);
  // Octal for the character, so the echoed command line holds none of it.
  send(*s, "head -c 200000 /dev/zero | tr '\\0' '\\121'; exit 0\n");
  std::string out = readAll(*s);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'Q'), 200000);
  EXPECT_EQ(s->Wait(), 0);
}

TEST(Pty, ExitCodes) {
  struct Case {
    const char* name;
    std::string input;
    int want;
  };
  const Case cases[] = {
      {"killed by a signal", "kill -KILL $$\n", 128 + SIGKILL},
      {"plain exit", "exit 0\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = start();
    ASSERT_TRUE(s);
    send(*s, c.input);
    readAll(*s);
    EXPECT_EQ(s->Wait(), c.want);
  }
  Shell missing = testShell();
  missing.path = "/nonexistent/shell";
  auto s = StartShell(missing, 80, 24);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->Wait(), 127) << "a shell that can't start is no success";
}

TEST(Pty, CloseEndsTheWholeSession) {
  auto s = start();
  ASSERT_TRUE(s);
  // A background job (a process group of its own) and an orphan of a
  // subshell: both stay in the shell's session.
  send(*s, "sleep 300 & (sleep 301 &); echo \"sid=$$\"\n");
  std::string out = readUntil(*s, "sid=\\d+");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex("sid=(\\d+)"))) << out;
  pid_t sid = std::stoi(m[1]);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (liveInSession(sid) < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_GE(liveInSession(sid), 3);

  ASSERT_TRUE(s->Close());
  deadline = std::chrono::steady_clock::now() + 5s;
  while (liveInSession(sid) > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(liveInSession(sid), 0) << "no process of the shell's session is left";
  EXPECT_EQ(s->Wait(), 128 + SIGKILL);

  std::vector<uint8_t> buf(16);
  auto r = s->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrClosed));
  auto w = s->Write(buf);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is(base::ErrClosed));
}

TEST(Pty, CloseWakesABlockedRead) {
  auto s = start();
  ASSERT_TRUE(s);
  readUntil(*s, "[#$] $");  // the prompt
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    s->Close();
  });
  std::vector<uint8_t> buf(64);
  base::Result<size_t> r;
  while ((r = s->Read(buf))) {
  }
  closer.join();
  EXPECT_TRUE(r.error().is(base::ErrClosed)) << r.error().message();
}

TEST(Pty, LoginShellHasAMinimalEnvironment) {
  ::setenv("VINTREL_SERVICE_SECRET", "x", 1);
  auto sh = loginShell();
  ::unsetenv("VINTREL_SERVICE_SECRET");
  ASSERT_TRUE(sh) << sh.error().message();
  EXPECT_EQ(sh->path[0], '/');
  ASSERT_FALSE(sh->argv.empty());
  EXPECT_EQ(sh->argv[0][0], '-') << "started as a login shell";
  std::vector<std::string> names;
  for (auto& e : sh->env) names.push_back(e.substr(0, e.find('=')));
  EXPECT_EQ(names, (std::vector<std::string>{"TERM", "HOME", "USER", "LOGNAME", "SHELL", "PATH", "LANG"}));
  EXPECT_EQ(sh->env[0], "TERM=xterm-256color");
}

}  // namespace
}  // namespace vintrel::pty
