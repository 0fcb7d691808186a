#include "cmd/vintrel/mcp.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/files.h"
#include "client/test_util.h"
#include "cmd/vintrel/local_api_test.h"
#include "cmd/vintrel/testutil_test.h"
#include "http/server.h"

namespace vintrel::cli {
namespace {

using namespace testing;
namespace json = base::json;
using client::testing::TempDir;
using namespace std::chrono_literals;

// Reads from a text; with hold set, the end of input waits until released.
struct feed {
  std::string text;
  size_t at = 0;
  std::shared_future<void> hold;
  mcpServer::reader reader() {
    return [this](char* p, size_t n) -> base::Result<size_t> {
      if (at == text.size()) {
        if (hold.valid()) hold.wait();
        return size_t{0};
      }
      size_t k = std::min(n, text.size() - at);
      std::copy_n(text.data() + at, k, p);
      at += k;
      return k;
    };
  }
};

struct server {
  mcpServer s;
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<daemon::LocalJobRequest> asked;
  daemon::Snapshot snap;
  std::function<base::Result<daemon::LocalJobResponse>(const daemon::LocalJobRequest&)> answer =
      [](const daemon::LocalJobRequest&) -> base::Result<daemon::LocalJobResponse> {
    return daemon::LocalJobResponse{"alpha", "", agentjob::Result{0, "hi\n", "", false, "", 1234}};
  };

  server() {
    snap.self = daemon::SelfView{"alpha", "alpha.example", "100.64.0.1", "", "ann@example"};
    s.status = [this]() -> base::Result<daemon::Snapshot> { return snap; };
    s.job = [this](const daemon::LocalJobRequest& r) {
      {
        std::lock_guard l(mu);
        asked.push_back(r);
      }
      return answer(r);
    };
    s.out = [this](std::string_view line) {
      std::lock_guard l(mu);
      lines.emplace_back(line);
    };
  }
  base::Status run(std::string input) {
    feed f{std::move(input)};
    return s.serve(f.reader());
  }
  // The one reply line, without its line feed.
  std::string only() {
    EXPECT_EQ(lines.size(), 1u);
    if (lines.empty()) return "";
    EXPECT_TRUE(lines[0].ends_with("\n"));
    return lines[0].substr(0, lines[0].size() - 1);
  }
  // The text of a tools/call answer, and whether it is an error.
  std::pair<std::string, bool> tool(const std::string& name, const std::string& args) {
    lines.clear();
    EXPECT_TRUE(run(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name +
                    R"(","arguments":)" + args + "}}\n"));
    auto v = json::parse(only());
    if (!v) return {"(no reply)", true};
    const auto& r = (*v)["result"];
    return {r["content"][0]["text"].get<std::string>(), json::boolOr(r, "isError")};
  }
};

TEST(MCP, RawInputCases) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> replies;  // in any order
  } cases[] = {
      {"ping with a number id", "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"ping\"}\n",
       {R"({"id":7,"jsonrpc":"2.0","result":{}})"}},
      {"string id, carriage return and blanks", "  {\"jsonrpc\":\"2.0\",\"id\":\"a-1\",\"method\":\"ping\"}\r\n\n",
       {R"({"id":"a-1","jsonrpc":"2.0","result":{}})"}},
      {"null id is an id", "{\"id\":null,\"method\":\"ping\"}\n", {R"({"id":null,"jsonrpc":"2.0","result":{}})"}},
      {"the raw id text, compacted and escaped", "{\"id\": \"<&>\" ,\"method\":\"ping\"}\n",
       {R"({"id":"\u003c\u0026\u003e","jsonrpc":"2.0","result":{}})"}},
      {"a number id as written", "{\"id\": 1.50 ,\"method\":\"ping\"}\n",
       {R"({"id":1.50,"jsonrpc":"2.0","result":{}})"}},
      // Only strings, numbers and null are ids.
      {"an object id", "{\"id\":{\"a\":\"\\u2028\"},\"method\":\"ping\"}\n",
       {R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"}},
      {"an array id", "{\"id\":[1,2],\"method\":\"ping\"}\n",
       {R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"}},
      {"a true id", "{\"id\":true,\"method\":\"ping\"}\n",
       {R"({"error":{"code":-32600,"message":"invalid request"},"id":null,"jsonrpc":"2.0"})"}},
      {"invalid UTF-8 in the id", "{\"id\":\"a\xff\",\"method\":\"ping\"}\n",
       {"{\"id\":\"a\xef\xbf\xbd\",\"jsonrpc\":\"2.0\",\"result\":{}}"}},
      {"a surrogate pair in the id", "{\"id\":\"\\ud83d\\ude00\",\"method\":\"ping\"}\n",
       {R"({"id":"\ud83d\ude00","jsonrpc":"2.0","result":{}})"}},
      // Echoed, a lone surrogate would make the reply one that strict JSON
      // readers refuse: the request itself is malformed.
      {"a lone high surrogate in the id", "{\"id\":\"\\ud800\",\"method\":\"ping\"}\n",
       {R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"}},
      {"a lone low surrogate inside the id", "{\"id\":\"a\\uDC00x\",\"method\":\"ping\"}\n",
       {R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"}},
      {"an escaped backslash before ud800", "{\"id\":\"\\\\ud800\",\"method\":\"ping\"}\n",
       {R"({"id":"\\ud800","jsonrpc":"2.0","result":{}})"}},
      {"a high surrogate before another high one", "{\"id\":\"\\ud800\\ud800\\udc00\",\"method\":\"ping\"}\n",
       {R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"}},
      {"bad JSON, then a good line", "{\"id\":1,\n{\"id\":2,\"method\":\"ping\"}\n",
       {R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})",
        R"({"id":2,"jsonrpc":"2.0","result":{}})"}},
      {"a batch", "[{\"id\":1,\"method\":\"ping\"}]\n",
       {R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"}},
      {"a method that isn't text", "{\"id\":1,\"method\":5}\n",
       {R"({"error":{"code":-32700,"message":"parse error"},"id":null,"jsonrpc":"2.0"})"}},
      {"notifications and responses get nothing",
       "{\"method\":\"notifications/initialized\"}\n{\"method\":\"notifications/cancelled\",\"params\":{}}\n"
       "{\"id\":3,\"result\":{}}\n",
       {}},
      {"unknown method", "{\"id\":2,\"method\":\"resources/list\"}\n",
       {R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":2,"jsonrpc":"2.0"})"}},
      {"bad call params", "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":3}}\n",
       {R"({"error":{"code":-32602,"message":"bad params"},"id":2,"jsonrpc":"2.0"})"}},
      {"last line without a line feed", "{\"id\":9,\"method\":\"ping\"}", {R"({"id":9,"jsonrpc":"2.0","result":{}})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server s;
    ASSERT_TRUE(s.run(c.input));
    std::vector<std::string> got;
    for (auto& l : s.lines) {
      ASSERT_TRUE(l.ends_with("\n"));
      got.push_back(l.substr(0, l.size() - 1));
    }
    auto want = c.replies;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST(MCP, AHugeLineEndsTheLoopAfterTheCallsInFlight) {
  server s;
  std::promise<void> release;
  std::atomic<bool> waiting{false};
  s.answer = [&](const daemon::LocalJobRequest&) -> base::Result<daemon::LocalJobResponse> {
    waiting = true;
    release.get_future().wait();
    return daemon::LocalJobResponse{"alpha", "", {}};
  };
  std::string input = R"({"id":1,"method":"tools/call","params":{"name":"machine_info"}})"
                      "\n" +
                      std::string(kMCPLineLimit + 10, ' ') + "x\n{\"id\":2,\"method\":\"ping\"}\n";
  auto done = std::async(std::launch::async, [&] { return s.run(input); });
  while (!waiting) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "a line of standard input is longer than 4194304 bytes");
  ASSERT_EQ(s.lines.size(), 1u);  // the call's answer; the ping after the long line is never read
  EXPECT_TRUE(s.lines[0].starts_with(R"({"id":1,)"));
}

TEST(MCP, EndOfInputWaitsForACallInFlightWhileOthersAreAnswered) {
  server s;
  std::promise<void> release;
  s.answer = [&](const daemon::LocalJobRequest&) -> base::Result<daemon::LocalJobResponse> {
    release.get_future().wait();
    return daemon::LocalJobResponse{"alpha", "Denied by ann.", {}};
  };
  auto done = std::async(std::launch::async, [&] {
    return s.run(
        R"({"id":1,"method":"tools/call","params":{"name":"run_command","arguments":{"command":"ls","reason":"look"}}})"
        "\n{\"id\":2,\"method\":\"ping\"}\n");
  });
  // The ping is answered while the job still waits.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard l(s.mu);
      if (!s.lines.empty()) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  {
    std::lock_guard l(s.mu);
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0], "{\"id\":2,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  }
  EXPECT_EQ(done.wait_for(20ms), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(done.get());
  ASSERT_EQ(s.lines.size(), 2u);
  auto v = json::parse(s.lines[1]);
  std::string text = (*v)["result"]["content"][0]["text"];
  EXPECT_EQ(text,
            "{\n  \"command\": \"ls\",\n  \"kind\": \"run\",\n  \"machine\": \"alpha\",\n  \"meaning\": \"The person "
            "didn't allow it. Don't retry it unchanged; ask them what they'd prefer.\",\n  \"state\": \"denied\"\n}");
}

TEST(MCP, InitializeAndTheAgentsName) {
  struct Case {
    std::string params;
    std::string version;
    std::string agent;
  } cases[] = {
      {"", "2025-06-18", "An agent"},
      {R"({"protocolVersion":"2099-01-01","clientInfo":{"name":"Claude Desktop"}})", "2099-01-01", "Claude"},
      {R"({"clientInfo":{"name":"claude-code"}})", "2025-06-18", "Claude Code"},
      {R"({"clientInfo":{"name":"Visual Studio Code"}})", "2025-06-18", "VS Code"},
      {R"({"clientInfo":{"name":")" + std::string(40, 'z') + R"("}})", "2025-06-18", std::string(40, 'z')},
      {R"({"clientInfo":{"name":")" + std::string(41, 'z') + R"("}})", "2025-06-18", "An agent"},
      {R"({"clientInfo":{"name":"my\u0007bot"}})", "2025-06-18", "my\abot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    server s;
    std::string msg = R"({"id":1,"method":"initialize")" + (c.params.empty() ? "" : ",\"params\":" + c.params) + "}\n";
    ASSERT_TRUE(s.run(msg));
    auto v = json::parse(s.only());
    ASSERT_TRUE(v);
    const auto& r = (*v)["result"];
    EXPECT_EQ(r["protocolVersion"], c.version);
    EXPECT_EQ(json::compact(r["serverInfo"]), R"({"name":"velmora","title":"Velmora","version":"0.8.23"})");
    EXPECT_EQ(json::compact(r["capabilities"]), R"({"tools":{}})");
    EXPECT_EQ(s.s.agent(), c.agent);
  }
}

TEST(MCP, ToolsList) {
  server s;
  ASSERT_TRUE(s.run("{\"id\":1,\"method\":\"tools/list\"}\n"));
  auto v = json::parse(s.only());
  const auto& tools = (*v)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"list_machines", "machine_info", "run_command", "read_file", "write_file"}));
  EXPECT_EQ(json::compact(tools[2]["inputSchema"]["required"]), R"(["command","reason"])");
  EXPECT_EQ(json::compact(tools[2]["annotations"]),
            R"({"destructiveHint":true,"openWorldHint":false,"readOnlyHint":false})");
  EXPECT_EQ(json::compact(tools[0]["inputSchema"]), R"({"properties":{},"type":"object"})");
}

TEST(MCP, ToolCallsCheckedBeforeTheService) {
  const std::string tooLong = "too long: commands up to 8 KB, files up to 1 MB";
  struct Case {
    const char* name;
    std::string tool, args;
    std::string text;  // "": sent to the service
  } cases[] = {
      {"unknown tool", "format_disk", "{}", "unknown tool format_disk"},
      {"bad timeout", "run_command", R"({"command":"ls","reason":"why","timeoutSeconds":1.5})",
       "bad arguments: timeoutSeconds must be a whole number"},
      {"arguments not an object", "run_command", "[1]", "bad arguments: the arguments must be a JSON object"},
      {"short reason", "run_command", R"({"command":"ls","reason":" ab "})",
       "give a reason: the person allowing it reads it"},
      {"no command", "run_command", R"({"command":"  ","reason":"why"})", "command is required"},
      {"blank path", "read_file", R"({"path":"   ","reason":"why"})", "path is required"},
      {"command of 8193 bytes", "run_command",
       R"({"command":")" + std::string(8193, 'x') + R"(","reason":"why"})", tooLong},
      {"path of 1025 bytes", "read_file", R"({"path":")" + std::string(1025, 'x') + R"(","reason":"why"})", tooLong},
      {"content of 1 MiB and one", "write_file",
       R"({"path":"/a","content":")" + std::string(1048577, 'x') + R"(","reason":"why"})", tooLong},
      {"command of 8192 bytes", "run_command", R"({"command":")" + std::string(8192, 'x') + R"(","reason":"why"})", ""},
      {"empty content", "write_file", R"({"path":"/a","content":"","reason":"why"})", ""},
      {"info needs nothing", "machine_info", "null", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server s;
    auto [text, isError] = s.tool(c.tool, c.args);
    if (c.text.empty()) {
      EXPECT_FALSE(isError) << text;
      EXPECT_EQ(s.asked.size(), 1u);
    } else {
      EXPECT_EQ(text, c.text);
      EXPECT_TRUE(isError);
      EXPECT_TRUE(s.asked.empty());
    }
  }
}

TEST(MCP, WhatGoesToTheServiceAndBack) {
  server s;
  ASSERT_TRUE(s.run(R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"cursor-vscode"}}})"
                    "\n"));
  auto [text, isError] =
      s.tool("run_command", R"({"machine":"Beta","command":"uptime","reason":"  load?  ","timeoutSeconds":5,"path":"/x"})");
  ASSERT_EQ(s.asked.size(), 1u);
  EXPECT_EQ(json::compact(s.asked[0].toJSON()),
            R"({"machine":"Beta","job":{"id":"","kind":"run","command":"uptime","path":"/x","timeoutSeconds":5},)"
            R"("reason":"load?","agent":"Cursor"})");
  EXPECT_FALSE(isError);
  EXPECT_EQ(text,
            "{\n  \"command\": \"uptime\",\n  \"exitCode\": 0,\n  \"kind\": \"run\",\n  \"machine\": \"alpha\",\n  "
            "\"meaning\": \"Done.\",\n  \"output\": \"hi\\n\",\n  \"path\": \"/x\",\n  \"state\": \"done\",\n  "
            "\"took\": \"1.2s\"\n}");

  struct Case {
    agentjob::Result r;
    std::string meaning;
  } cases[] = {
      {{2, "", "oops", false, "", 0}, "It ran and failed (exit code 2)."},
      {{-1, "", "", false, "stopped: it ran longer than allowed", 0}, "It couldn't run."},
  };
  for (const auto& c : cases) {
    auto v = localJobView(agentjob::Job{"", "run", "ls"}, daemon::LocalJobResponse{"alpha", "", c.r});
    EXPECT_EQ(v["meaning"], c.meaning);
    EXPECT_EQ(v["took"], "0.0s");
    EXPECT_EQ(v["exitCode"], c.r.exitCode);
    EXPECT_EQ(v.contains("error"), !c.r.error.empty());
  }

  s.answer = [](const daemon::LocalJobRequest&) -> base::Result<daemon::LocalJobResponse> {
    return base::fail(localclient::ErrServiceNotRunning);
  };
  EXPECT_EQ(s.tool("machine_info", "{}"),
            (std::pair<std::string, bool>("The Velmora service isn't running on this computer.", true)));
  s.answer = [](const daemon::LocalJobRequest&) -> base::Result<daemon::LocalJobResponse> {
    return base::failf("gamma is offline");
  };
  EXPECT_EQ(s.tool("machine_info", R"({"machine":"gamma"})"), (std::pair<std::string, bool>("gamma is offline", true)));
}

TEST(MCP, AnAnswerNeverPassesTheLineLimit) {
  server s;
  // A MiB of control characters grows sixfold as JSON, and again inside the reply.
  s.answer = [](const daemon::LocalJobRequest&) -> base::Result<daemon::LocalJobResponse> {
    return daemon::LocalJobResponse{"alpha", "", agentjob::Result{0, std::string(1 << 20, '\x01'), "", false, "", 5}};
  };
  auto [text, isError] = s.tool("read_file", R"({"path":"/bin/x","reason":"why"})");
  EXPECT_FALSE(isError);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_LE(s.lines[0].size(), kMCPLineLimit);
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["truncated"], "The output was cut at the size limit.");
  EXPECT_GT((*v)["output"].get<std::string>().size(), 100000u);
}

TEST(MCP, ListMachines) {
  server s;
  client::Peer x;
  daemon::PeerView beta, other, same;
  beta.name = "beta";
  beta.ipv4 = "100.64.0.2";
  beta.os = "linux";
  beta.user = "ANN@example";
  other.name = "dora";
  other.user = "dora@example";
  same.name = "gamma";
  same.ipv4 = "100.64.0.3";
  same.user = "ann@example";
  same.online = true;
  s.snap.peers = {beta, other, same};
  s.snap.features = {"agent-level:nope", "agent-level:look"};
  auto [text, isError] = s.tool("list_machines", "{}");
  EXPECT_FALSE(isError);
  EXPECT_EQ(text, R"({
  "allowed": "Looking only (machine_info), as the workspace set it. Each machine follows its own setting.",
  "machines": [
    {
      "name": "alpha",
      "address": "100.64.0.1",
      "online": true,
      "note": "this computer"
    },
    {
      "name": "beta",
      "address": "100.64.0.2",
      "os": "linux",
      "online": false
    },
    {
      "name": "gamma",
      "address": "100.64.0.3",
      "online": true
    }
  ],
  "note": "Only this person's own computers are here. Servers and other people's machines are reached through the dashboard's agent connection."
})");
  s.snap.self->user.clear();
  s.snap.features = {};
  auto v = json::parse(s.tool("list_machines", "null").first);
  EXPECT_EQ((*v)["machines"].size(), 1u);
  EXPECT_EQ((*v)["allowed"], "The workspace doesn't let agents work on this computer.");
  s.snap.self.reset();
  EXPECT_EQ(s.tool("list_machines", "{}"),
            (std::pair<std::string, bool>("This computer isn't signed in to Velmora.", true)));
}

// `vintrel agents` against a stand-in service.
struct agentsService : testing::fakeLocalAPI {
  std::atomic<bool> off{false};
  std::atomic<int> posts{0};
  std::string requests = "[]";

  agentsService() {
    router.handle("GET", "/localapi/v0/agents", [this](http::ServerRequest&, http::ServerResponse& res) {
      res.json(200, off ? R"({"off":true})" : R"({"off":false})");
    });
    router.handle("POST", "/localapi/v0/agents", [this](http::ServerRequest& req, http::ServerResponse& res) {
      posts++;
      auto v = json::parse(req.body);
      bool want = json::boolOr(*v, "off");
      if (!want) {
        res.json(403, R"x({"error":"turn agents on in the Velmora app, or run `vintrel agents on` as an administrator (sudo)"})x");
        return;
      }
      off = true;
      res.json(200, R"({"off":true})");
    });
    router.handle("GET", "/localapi/v0/agent/requests", [this](http::ServerRequest&, http::ServerResponse& res) {
      res.json(200, requests);
    });
    listen(false);
  }
  ~agentsService() {
    stop();
  }
};

TEST(AgentsCmd, Words) {
  const std::string on =
      "AI agents may work on this machine, as your workspace allows (Settings → AI agents in the dashboard).\n"
      "Turn them off here with `vintrel agents off`.\n";
  const std::string offText = "AI agents are off on this machine: they can't run commands or touch files here.\n";
  const std::string usage = "vintrel: usage: vintrel agents [on | off | requests]\n";
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string out, err;
    int posts;
  } cases[] = {
      {"show", {"agents"}, 0, on, "", 0},
      {"on and off together", {"agents", "on", "off"}, 2, "", usage, 0},
      {"three words", {"agents", "requests", "a", "b"}, 2, "", usage, 0},
      {"unknown word", {"agents", "maybe"}, 2, "", usage, 0},
      {"allow", {"agents", "allow", "r1"}, 1, "",
       "vintrel: allow or deny it in the Velmora app (with the authenticator) or in the dashboard\n", 0},
      {"requests with a word more", {"agents", "requests", "x"}, 0, "No agent is waiting for you.\n", "", 0},
      {"on refused", {"agents", "on"}, 1, "",
       "vintrel: turn agents on in the Velmora app, or run `vintrel agents on` as an administrator (sudo)\n", 1},
      {"off", {"agents", "off"}, 0, offText, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agentsService svc;
    captured cap;
    EXPECT_EQ(cap.run(c.args), c.status);
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, c.err);
    EXPECT_EQ(svc.posts, c.posts);
  }
}

TEST(AgentsCmd, RequestsShownSafely) {
  agentsService svc;
  std::string content;
  for (int i = 0; i < 300; ++i) content += "line " + std::to_string(i % 10) + "\n";  // 2,100 bytes
  json::Value list = json::Value::array();
  list.push_back(json::Value{{"id", "r1"}, {"agent", "Evil\x1b]0;x\x07"}, {"machine", "beta"}, {"from", "alpha"},
                             {"kind", "write"}, {"path", "/etc/motd"}, {"content", content}, {"reason", "a\tb"},
                             {"canDecide", true}});
  list.push_back(json::Value{{"id", "r2"}, {"agent", "Claude"}, {"machine", "alpha"}, {"kind", "run"},
                             {"command", "ls"}, {"canDecide", false}});
  list.push_back(json::Value{{"id", "r3"}, {"agent", "Codex"}, {"machine", "alpha"}, {"kind", "info"},
                             {"canDecide", true}, {"dashboard", true}, {"requester", "bob"}});
  svc.requests = json::compact(list);
  captured cap;
  ASSERT_EQ(cap.run({"agents", "requests"}), 0);
  std::string shown = indent(content, "      ");
  EXPECT_EQ(cap.out, "r1  Evil?]0;x? on alpha wants to change on beta\n"
                     "    why: a\tb\n"
                     "    file: /etc/motd\n"
                     "    new contents:\n" +
                         shown +
                         "\n"
                         "r2  Claude on this computer wants to run on alpha (an owner or admin allows it in the "
                         "dashboard)\n"
                         "    command: ls\n"
                         "r3  Codex (through the dashboard, for bob) wants to look at on alpha\n"
                         "\nAllow or deny them in the Velmora app on this computer (with the authenticator), or in "
                         "the dashboard.\n");
  EXPECT_TRUE(shown.ends_with("\n      …"));
  EXPECT_EQ(shown.substr(0, 12), "      line 0");
  EXPECT_EQ(indent("a\nb\n\n", "  "), "  a\n  b");
}

}  // namespace
}  // namespace vintrel::cli
