#include "base/files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace b = vintrel::base;
namespace fs = std::filesystem;

namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vintrel-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  mode_t modeOf(const std::string& p) const {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Names in the folder that end in ".tmp": leftovers of a write.
  std::vector<std::string> leftovers(const std::string& d) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(d))
      if (e.path().string().ends_with(".tmp")) out.push_back(e.path().filename());
    return out;
  }
  std::string dir_;
};

TEST_F(Files, WriteReadRemove) {
  struct Case {
    const char* name;
    std::string rel;
    std::string data;
    mode_t mode;
  } cases[] = {
      {"new file", "a.json", "{\"x\":1}", 0600},
      {"empty content", "empty", "", 0600},
      {"binary with zero bytes", "bin", std::string("a\0b\xff", 4), 0600},
      {"missing parents are created", "p/q/r/state.json", "state", 0600},
      {"wider mode is kept despite umask", "pub.pem", "cert", 0644},
      {"large", "big", std::string(3 << 20, 'z'), 0600},
  };
  mode_t old = ::umask(077);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path(c.rel);
    ASSERT_TRUE(b::writeFileAtomic(p, "old content", c.mode));
    auto st = b::writeFileAtomic(p, c.data, c.mode);
    ASSERT_TRUE(st) << st.error().message();
    auto got = b::readFile(p);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.data);
    EXPECT_EQ(modeOf(p), c.mode);
    EXPECT_TRUE(b::fileExists(p));
    EXPECT_TRUE(leftovers(fs::path(p).parent_path()).empty());
    ASSERT_TRUE(b::removeFile(p));
    EXPECT_FALSE(b::fileExists(p));
  }
  ::umask(old);
  // Parents made for a write are private.
  EXPECT_EQ(modeOf(path("p")), 0700u);
  EXPECT_EQ(modeOf(path("p/q/r")), 0700u);
}

TEST_F(Files, MissingFile) {
  auto r = b::readFile(path("nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(b::ErrNotFound));
  EXPECT_EQ(r.error().message(), "open " + path("nope") + ": No such file or directory");
  EXPECT_FALSE(b::fileExists(path("nope")));
  EXPECT_TRUE(b::removeFile(path("nope")));
  // A read failure other than a missing file is not ErrNotFound.
  auto d = b::readFile(dir_);
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().is(b::ErrNotFound));
}

TEST_F(Files, FailedWriteLeavesOldFileAndNoTemporary) {
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the target path
    std::string errPart;
  } cases[] = {
      {"target is a folder with content",
       [&] {
         fs::create_directories(path("busy/inner"));
         return path("busy");
       },
       "rename"},
      {"a parent is a file",
       [&] {
         EXPECT_TRUE(b::writeFileAtomic(path("plain"), "x"));
         return path("plain/child.json");
       },
       "not a folder"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = c.setup();
    auto st = b::writeFileAtomic(target, "new");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("write " + target + ": "), std::string::npos) << st.error().message();
    EXPECT_NE(st.error().message().find(c.errPart), std::string::npos) << st.error().message();
    EXPECT_TRUE(leftovers(dir_).empty());
  }
  EXPECT_TRUE(fs::is_directory(path("busy/inner")));
  EXPECT_EQ(*b::readFile(path("plain")), "x");
}

// Writers racing on one file, in threads and in processes: a reader must
// always find one writer's whole content, never a torn, empty or missing file.
TEST_F(Files, ConcurrentWritersNeverTearTheFile) {
  const std::string target = path("state.json");
  auto content = [](char c, size_t n) { return std::string(n, c) + "\n"; };
  const std::vector<std::string> versions = {content('a', 200000), content('b', 70000), content('c', 1),
                                             content('d', 5000)};
  ASSERT_TRUE(b::writeFileAtomic(target, versions[0]));

  constexpr int kRounds = 150;
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; k++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kRounds; i++)
        if (!b::writeFileAtomic(target, versions[2 + k])) ::_exit(1);
      ::_exit(0);
    }
    kids.push_back(pid);
  }

  std::atomic<int> running{2};
  std::atomic<bool> writeFailed{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++)
        if (!b::writeFileAtomic(target, versions[t])) writeFailed = true;
      running--;
    });
  }
  int reads = 0, bad = 0;
  std::string badWhy;
  while (running > 0 || reads < 50) {
    auto got = b::readFile(target);
    reads++;
    if (!got) {
      bad++;
      badWhy = got.error().message();
      continue;
    }
    bool whole = false;
    for (auto& v : versions) whole |= (*got == v);
    if (!whole) {
      bad++;
      badWhy = "torn content of " + std::to_string(got->size()) + " bytes";
    }
  }
  for (auto& w : writers) w.join();
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer process failed";
  }
  EXPECT_FALSE(writeFailed);
  EXPECT_EQ(bad, 0) << badWhy;
  EXPECT_TRUE(leftovers(dir_).empty());
}

TEST_F(Files, CreateOnlyWhereNothingIs) {
  const std::string target = path("sub/lock-key");
  mode_t old = ::umask(022);
  auto first = b::createFileAtomic(target, "first");
  ::umask(old);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(modeOf(target), 0600u);
  auto second = b::createFileAtomic(target, "second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(*b::readFile(target), "first");
  EXPECT_TRUE(leftovers(path("sub")).empty());

  // Racing creators: exactly one wins and every one reads the winner's bytes.
  const std::string raced = path("raced");
  constexpr int kCreators = 8;
  std::atomic<int> wins{0};
  std::vector<std::string> seen(kCreators);
  std::vector<std::thread> ts;
  for (int i = 0; i < kCreators; i++) {
    ts.emplace_back([&, i] {
      auto r = b::createFileAtomic(raced, std::string(1000, char('a' + i)));
      if (r && *r) wins++;
      seen[i] = b::readFile(raced).value_or("");
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins, 1);
  for (const auto& s : seen) EXPECT_EQ(s, *b::readFile(raced));
  EXPECT_TRUE(leftovers(dir_).empty());
}

TEST_F(Files, EnsurePrivateDir) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> setup;
    mode_t wantMode;    // checked on success
    std::string error;  // part of the error; empty: success
  } cases[] = {
      {"created with parents", [](const std::string&) {}, 0700, ""},
      {"wide folder is narrowed", [](const std::string& p) { fs::create_directories(p); ::chmod(p.c_str(), 0755); },
       0700, ""},
      {"sticky and group bits go", [](const std::string& p) { fs::create_directories(p); ::chmod(p.c_str(), 01770); },
       0700, ""},
      {"narrower folder stays", [](const std::string& p) { fs::create_directories(p); ::chmod(p.c_str(), 0500); },
       0500, ""},
      {"symbolic link is refused",
       [&](const std::string& p) {
         fs::create_directories(path("real"));
         ::chmod(path("real").c_str(), 0755);
         fs::create_directories(fs::path(p).parent_path());
         fs::create_directory_symlink(path("real"), p);
       },
       0, "is a symbolic link"},
      {"file is refused",
       [](const std::string& p) {
         fs::create_directories(fs::path(p).parent_path());
         ASSERT_TRUE(b::writeFileAtomic(p, "x"));
       },
       0, "is not a folder"},
      {"other owner is refused",
       [](const std::string& p) {
         fs::create_directories(p);
         ::chmod(p.c_str(), 0755);
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 4242, -1), 0) << "test needs to run as root";
       },
       0755, "belongs to user id"},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path("case" + std::to_string(i++) + "/sub/state");
    c.setup(p);
    auto st = b::ensurePrivateDir(p);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(modeOf(p), c.wantMode);
      EXPECT_TRUE(b::ensurePrivateDir(p)) << "second call";
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      if (c.wantMode) {
        EXPECT_EQ(modeOf(p), c.wantMode) << "refused folder must be left alone";
      }
    }
  }
  // The link's target was not touched either.
  EXPECT_EQ(modeOf(path("real")), 0755u);
}

}  // namespace
