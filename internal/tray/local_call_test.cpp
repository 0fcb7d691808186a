#include "tray/local_call.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/testing/loopback.h"

namespace vintrel::tray {
namespace {

namespace json = base::json;

TEST(LocalCall, RequestBytes) {
  EXPECT_EQ(requestBytes("POST", "/localapi/v0/routing", "127.0.0.1:41112", "TOKEN", R"({"exitNode":""})"),
            "POST /localapi/v0/routing HTTP/1.0\r\nHost: 127.0.0.1:41112\r\nX-Vintrel-Token: TOKEN\r\n"
            "Content-Type: application/json\r\nContent-Length: 15\r\n\r\n{\"exitNode\":\"\"}");
  EXPECT_EQ(requestBytes("GET", "/localapi/v0/status", "127.0.0.1:41112", "T", ""),
            "GET /localapi/v0/status HTTP/1.0\r\nHost: 127.0.0.1:41112\r\nX-Vintrel-Token: T\r\n"
            "Content-Type: application/json\r\nContent-Length: 0\r\n\r\n");
}

TEST(LocalCall, Answers) {
  struct Case {
    const char* name;
    std::string raw;
    std::string err;  // empty: success
    std::string json;
  };
  const Case cases[] = {
      {"success with a body", "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\n\r\n{\"a\":1}", "", R"({"a":1})"},
      {"no content where an answer is wanted", "HTTP/1.1 204 No Content\r\n\r\n", "*", ""},
      {"the service's sentence", "HTTP/1.0 409 Conflict\r\n\r\n{\"error\":\"not connected: run `vintrel up` first\"}",
       "not connected: run `vintrel up` first", ""},
      {"no sentence: the status line", "HTTP/1.0 404 Not Found\r\n\r\nnope", "404 Not Found", ""},
      {"a reason of several words", "HTTP/1.0 503 Service Unavailable\r\n\r\n{}", "503 Service Unavailable", ""},
      {"no end of the head", "HTTP/1.0 200 OK\r\n", "the Velmora service isn't running", ""},
      {"one field", "HTTP/1.0\r\n\r\n", "the Velmora service isn't running", ""},
      {"a status that isn't a number", "HTTP/1.0 2x0 OK\r\n\r\n", "the Velmora service isn't running", ""},
      {"nothing", "", "the Velmora service isn't running", ""},
      {"a body that isn't JSON", "HTTP/1.0 200 OK\r\n\r\n<html>", "*", ""},
  };
  for (const auto& c : cases) {
    json::Value v;
    auto r = readAnswer(c.raw, &v);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(json::compact(v), c.json) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      if (c.err != "*") {
        EXPECT_EQ(r.error().message(), c.err) << c.name;
      }
    }
  }
  // An answer nobody reads needs no body.
  EXPECT_TRUE(readAnswer("HTTP/1.1 204 No Content\r\n\r\n", nullptr));
}

// A loopback listener that keeps what it was sent and answers once.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer, bool hang = false) {
    fd_.reset(base::testing::listenLoopback(&port, 4));
    thread_ = std::thread([this, answer, hang] {
      base::Fd c(::accept(fd_.get(), nullptr, nullptr));
      char buf[4096];
      // Up to the end of the head and the body its length announces.
      while (true) {
        ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
        size_t end = got.find("\r\n\r\n");
        size_t cl = got.find("Content-Length: ");
        if (end != std::string::npos && cl != std::string::npos &&
            got.size() >= end + 4 + std::stoul(got.substr(cl + 16)))
          break;
      }
      if (hang) {
        ::recv(c.get(), buf, sizeof buf, 0);  // until the client gives up
        return;
      }
      ::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  ~OneShotServer() { thread_.join(); }

  uint16_t port = 0;
  std::string got;

 private:
  base::Fd fd_;
  std::thread thread_;
};

class LocalCallTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tray-call-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    token_ = (dir_ / "localapi.token").string();
    std::ofstream(token_) << "ABCDEFGHIJKLMNOPQRSTUVWXYZ\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  LocalCall client(uint16_t port) {
    LocalCall c;
    c.tokenPath = token_;
    c.port = port;
    return c;
  }

  std::filesystem::path dir_;
  std::string token_;
};

TEST_F(LocalCallTest, OneExchange) {
  OneShotServer srv("HTTP/1.0 200 OK\r\n\r\n{\"authUrl\":\"https://login.example/x\"}");
  json::Value body = json::Value::object();
  body["serverUrl"] = "";
  json::Value answer;
  auto r = client(srv.port)("POST", "/localapi/v0/login", body, &answer);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::stringOr(answer, "authUrl"), "https://login.example/x");
  // The token's line end is not part of it.
  EXPECT_EQ(srv.got, requestBytes("POST", "/localapi/v0/login", "127.0.0.1:" + std::to_string(srv.port),
                                  "ABCDEFGHIJKLMNOPQRSTUVWXYZ", R"({"serverUrl":""})"));
}

// An answer past the cap is refused as it comes, not read into memory whole.
TEST_F(LocalCallTest, AnAnswerPastTheCapIsRefused) {
  const size_t cap = 64 * 1024;
  struct tc {
    const char* name;
    size_t body;
    bool ok;
  };
  const tc cases[] = {{"within the cap", cap - 100, true}, {"past the cap", 4 * cap, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    OneShotServer srv(head + "\"" + std::string(c.body, 'x') + "\"");
    LocalCall call = client(srv.port);
    call.maxAnswer = cap;
    json::Value answer;
    auto r = call("GET", "/localapi/v0/status", std::nullopt, &answer);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(answer.get<std::string>().size(), c.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "the Velmora service's answer is larger than 65536 bytes; it wasn't read");
    }
  }
}

TEST_F(LocalCallTest, ServiceMissingOrSilent) {
  // No token file.
  LocalCall none = client(1);
  none.tokenPath = (dir_ / "missing").string();
  auto r = none("GET", "/localapi/v0/status", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrServiceNotRunning));

  // A token but nobody listening: a port that was just free.
  uint16_t freePort = 0;
  ::close(base::testing::bindLoopback(SOCK_STREAM, &freePort));
  r = client(freePort)("GET", "/localapi/v0/status", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Velmora service isn't running");

  // A service that takes the request and never answers.
  OneShotServer hung("", true);
  LocalCall c = client(hung.port);
  c.exchangeTimeout = std::chrono::milliseconds(200);
  r = c("GET", "/localapi/v0/status", std::nullopt, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the Velmora service didn't answer in time");
}

}  // namespace
}  // namespace vintrel::tray
