// "mcp": the MCP server over standard input and output. Each request runs on
// a task of its own, so a ping is answered while a job waits for a person;
// replies go out whole, one line per write.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <thread>

#include "agentjob/runner.h"
#include "base/text.h"
#include "base/version.h"
#include "client/map_records.h"
#include "client/options.h"
#include "cmd/vintrel/cli.h"
#include "cmd/vintrel/mcp.h"

namespace vintrel::cli {

namespace json = base::json;
using json::Value;

namespace {

constexpr size_t kCommandLimit = 8192;
constexpr size_t kPathLimit = 1024;
constexpr size_t kContentLimit = 1048576;
constexpr size_t kReadChunk = 64 << 10;

constexpr char kInstructions[] =
    "Velmora connects this computer to its owner's other computers, privately. These tools work on those computers "
    "directly: their output never goes through a server.\n\n"
    "Start with list_machines. machine_info reads what a computer is (system, disks, memory, clock). run_command, "
    "read_file and write_file wait (up to 5 minutes) until an owner or admin allows each one in the Velmora dashboard "
    "(Connect your agent, or the bell), so first tell them what you're about to do, why, and where to allow it, and "
    "give a clear reason. Check the result before saying it worked. If a request is denied, don't retry it unchanged.";

constexpr char kTooLong[] = "too long: commands up to 8 KB, files up to 1 MB";

// Members of a JSON object as raw text, in order; the text was parsed
// already, so only the top level is walked.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i)
    if (s[i] == '\\') ++i;
  return i + 1;
}

size_t skipValue(std::string_view s, size_t i) {
  int depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      i = skipString(s, i) - 1;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return i;
}

std::map<std::string, std::string> rawMembers(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = skipSpace(s, 0) + 1;  // past '{'
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    size_t keyEnd = skipString(s, i);
    auto key = json::parse(s.substr(i, keyEnd - i));
    i = skipSpace(s, keyEnd) + 1;  // past ':'
    i = skipSpace(s, i);
    size_t end = skipValue(s, i);
    if (key && key->is_string()) out[key->get<std::string>()] = std::string(s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') ++i;
  }
  return out;
}

// The UTF-16 unit of the "\\uXXXX" escape at i, or -1.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  unsigned u = 0;
  const char* end = s.data() + i + 6;
  auto [at, ec] = std::from_chars(s.data() + i + 2, end, u, 16);
  return ec == std::errc() && at == end ? int(u) : -1;
}

// Whether a JSON text escapes half of a surrogate pair without the other
// half. The parser reads it as U+FFFD, but a reply echoes the raw text,
// which strict JSON readers then refuse.
bool hasLoneSurrogate(std::string_view s) {
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') continue;
    int u = escapedUnit(s, i);
    if (u < 0) {
      ++i;  // another escape: its character is no escape of its own
    } else if (u >= 0xD800 && u <= 0xDBFF) {
      int low = escapedUnit(s, i + 6);
      if (low < 0xDC00 || low > 0xDFFF) return true;
      i += 11;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return true;
    } else {
      i += 5;
    }
  }
  return false;
}

// A text member: absent or null reads as "", another type is an error.
bool textMember(const Value& obj, const char* key, std::string& out) {
  const Value* m = json::getMember(obj, key);
  if (!m || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

// Go-style map rendering: every object's keys in byte order.
Value sortedKeys(const Value& v) {
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& e : v) out.push_back(sortedKeys(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const Value*> byKey;
  for (const auto& [k, e] : v.items()) byKey[k] = &e;
  Value out = Value::object();
  for (const auto& [k, e] : byKey) out[k] = sortedKeys(*e);
  return out;
}

toolResult errorResult(std::string text) { return {std::move(text), true}; }

std::string serviceError(const base::Error& e) {
  if (e.is(localclient::ErrServiceNotRunning)) return "The Velmora service isn't running on this computer.";
  return e.message();
}

Value property(const char* type, const char* description) {
  Value p = Value::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

Value tool(const char* name, const char* title, const char* description, Value properties, Value required,
           bool readOnly) {
  Value schema = Value::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  if (!required.is_null()) schema["required"] = std::move(required);
  Value annotations = Value::object();
  annotations["readOnlyHint"] = readOnly;
  if (!readOnly) annotations["destructiveHint"] = true;
  annotations["openWorldHint"] = false;
  Value t = Value::object();
  t["name"] = name;
  t["title"] = title;
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  t["annotations"] = std::move(annotations);
  return sortedKeys(t);
}

Value buildTools() {
  Value machine = property("string", "Machine name or address (list_machines). Leave out for this computer.");
  Value reason = property(
      "string", "Why, in a sentence the person allowing it understands (e.g. \"Sync the clock: it's 9 hours ahead\").");
  Value path = property("string", "Full path on that computer.");
  Value timeout = property("integer", "Stop it after this long (default 60).");
  timeout["minimum"] = 1;
  timeout["maximum"] = 600;
  Value tools = Value::array();
  tools.push_back(tool("list_machines", "Your machines",
                       "This computer and its owner's other computers, with their addresses and whether they're "
                       "online, and what the workspace lets agents do.",
                       Value::object(), nullptr, true));
  tools.push_back(tool("machine_info", "Machine details",
                       "What a computer is, read from it: OS and build, model, uptime, memory, disks and free space, "
                       "its clock and time zone, who's signed in, recent updates. Runs without asking.",
                       Value{{"machine", machine}}, nullptr, true));
  tools.push_back(tool(
      "run_command", "Run a command",
      "Runs a command on a computer as its Velmora service: administrator in PowerShell on Windows, root in sh on macOS "
      "and Linux. Waits until an owner or admin allows it in the dashboard, then returns the output. Prefer commands "
      "that finish on their own; nothing interactive.",
      Value{{"machine", machine},
            {"command", property("string", "The command: PowerShell on Windows, sh on macOS/Linux.")},
            {"reason", reason},
            {"timeoutSeconds", timeout}},
      Value::array({"command", "reason"}), false));
  tools.push_back(tool("read_file", "Read a file",
                       "Reads a text file on a computer (up to 1 MB): a log, a config. Waits until the person allows it.",
                       Value{{"machine", machine}, {"path", path}, {"reason", reason}}, Value::array({"path", "reason"}), true));
  tools.push_back(tool("write_file", "Write a file",
                       "Replaces a file's contents on a computer (or creates it), up to 1 MB of text. Read it first and "
                       "change only what's needed. Waits until the person allows it; they see the new contents.",
                       Value{{"machine", machine},
                             {"path", path},
                             {"content", property("string", "The whole new contents.")},
                             {"reason", reason}},
                       Value::array({"path", "content", "reason"}), false));
  return tools;
}

const std::map<std::string, std::string> kToolKinds = {
    {"machine_info", agentjob::kKindInfo},
    {"run_command", agentjob::kKindRun},
    {"read_file", agentjob::kKindRead},
    {"write_file", agentjob::kKindWrite},
};

// The reply's encoded size: the tool text is escaped once more inside it.
size_t replySize(const std::string& text) { return json::compact(Value(text)).size() + 96; }

}  // namespace

const Value& mcpTools() {
  static const Value tools = buildTools();
  return tools;
}

std::string agentName(std::string_view clientName) {
  static const std::pair<const char*, const char*> table[] = {
      {"claude-code", "Claude Code"}, {"claude code", "Claude Code"},
      {"claude", "Claude"},           {"cursor", "Cursor"},
      {"codex", "Codex"},             {"vscode", "VS Code"},
      {"visual studio code", "VS Code"}, {"windsurf", "Windsurf"},
      {"lm studio", "LM Studio"},     {"lmstudio", "LM Studio"},
      {"goose", "Goose"},             {"open-webui", "Open WebUI"},
      {"open webui", "Open WebUI"},   {"opencode", "OpenCode"},
      {"gemini", "Gemini CLI"},       {"continue", "Continue"},
  };
  std::string lower(clientName);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [needle, name] : table)
    if (lower.find(needle) != std::string::npos) return name;
  // Shown as claimed, but never as another kind of text than a short name.
  if (!clientName.empty() && clientName.size() <= 40) return base::toValidUTF8(clientName);
  return "An agent";
}

Value localJobView(const agentjob::Job& job, const daemon::LocalJobResponse& r) {
  std::map<std::string, Value> v;
  v["machine"] = r.machine;
  v["kind"] = job.kind;
  if (!job.command.empty()) v["command"] = job.command;
  if (!job.path.empty()) v["path"] = job.path;
  if (!r.denied.empty()) {
    v["state"] = "denied";
    v["meaning"] = "The person didn't allow it. Don't retry it unchanged; ask them what they'd prefer.";
  } else {
    v["state"] = "done";
    v["exitCode"] = r.result.exitCode;
    if (!r.result.error.empty()) {
      v["meaning"] = "It couldn't run.";
      v["error"] = r.result.error;
    } else if (r.result.exitCode != 0) {
      v["meaning"] = fmt::format("It ran and failed (exit code {}).", r.result.exitCode);
    } else {
      v["meaning"] = "Done.";
    }
    if (!r.result.output.empty()) v["output"] = r.result.output;
    if (!r.result.errors.empty()) v["errors"] = r.result.errors;
    if (r.result.truncated) v["truncated"] = "The output was cut at the size limit.";
    v["took"] = fmt::format("{:.1f}s", static_cast<double>(r.result.durationMs) / 1000.0);
  }
  Value out = Value::object();
  for (auto& [k, e] : v) out[k] = std::move(e);
  return out;
}

std::string replyId(std::string_view raw) {
  std::string valid = base::toValidUTF8(raw);
  std::string out;
  out.reserve(valid.size());
  bool inString = false;
  for (size_t i = 0; i < valid.size(); ++i) {
    char c = valid[i];
    if (inString) {
      if (c == '\\') {
        out += c;
        if (++i < valid.size()) out += valid[i];
        continue;
      }
      if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    }
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  return out;
}

std::string mcpServer::agent() {
  std::lock_guard l(mu_);
  return agent_;
}

base::Status mcpServer::serve(const reader& read) {
  base::Status ended;
  std::vector<char> buf(kReadChunk);
  std::string pending;
  auto finishLine = [&](std::string_view raw) {
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view text = base::trimSpace(raw);
    if (text.empty()) return;
    auto parsed = json::parse(text);
    std::string method, jsonrpc;
    if (!parsed || !parsed->is_object() || !textMember(*parsed, "method", method) ||
        !textMember(*parsed, "jsonrpc", jsonrpc)) {
      std::optional<rpcError> e = rpcError{-32700, "parse error"};
      reply("null", nullptr, e);
      return;
    }
    auto members = rawMembers(text);
    auto id = members.find("id");
    if (method.empty() || id == members.end()) return;  // a notification, or a response
    std::string rawId = id->second;
    // Ids are strings, numbers or null; another kind, echoed, would carry
    // whatever the line put there.
    if (const Value* v = json::getMember(*parsed, "id"); v && !v->is_string() && !v->is_number() && !v->is_null()) {
      reply("null", nullptr, rpcError{-32600, "invalid request"});
      return;
    }
    if (hasLoneSurrogate(rawId)) {
      reply("null", nullptr, rpcError{-32700, "parse error"});
      return;
    }
    std::string params = members.count("params") ? members["params"] : "";
    {
      std::lock_guard l(mu_);
      ++inFlight_;
    }
    std::thread([this, rawId, method, params] {
      std::optional<rpcError> err;
      Value result = handle(method, params, err);
      reply(rawId, &result, err);
      std::lock_guard l(mu_);
      if (--inFlight_ == 0) idle_.notify_all();
    }).detach();
  };
  for (;;) {
    auto got = read(buf.data(), buf.size());
    size_t n = got ? *got : 0;
    if (n > 0) {
      pending.append(buf.data(), n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl - start > kMCPLineLimit) break;
        finishLine(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      if (pending.size() > kMCPLineLimit) {
        ended = base::failf("a line of standard input is longer than {} bytes", kMCPLineLimit);
        break;
      }
    }
    if (!got) {
      ended = base::fail(got.error().wrap("read standard input"));
      break;
    }
    if (n == 0) {
      if (!pending.empty()) finishLine(pending);
      break;
    }
  }
  std::unique_lock l(mu_);
  idle_.wait(l, [this] { return inFlight_ == 0; });
  return ended;
}

void mcpServer::reply(const std::string& rawId, const Value* result, const std::optional<rpcError>& err) {
  // Keys in byte order: error, id, jsonrpc, result.
  std::string line = "{";
  if (err) line += "\"error\":" + json::compact(Value{{"code", err->code}, {"message", err->message}}) + ",";
  line += "\"id\":" + replyId(rawId) + ",\"jsonrpc\":\"2.0\"";
  if (!err && result) line += ",\"result\":" + json::compact(*result);
  line += "}\n";
  std::lock_guard l(mu_);
  out(line);
}

Value mcpServer::handle(const std::string& method, const std::string& params, std::optional<rpcError>& err) {
  if (method == "ping") return Value::object();
  if (method == "initialize") {
    std::string version, client;
    if (auto p = json::parse(params); p && p->is_object()) {
      version = json::stringOr(*p, "protocolVersion");
      if (const Value* ci = json::getObject(*p, "clientInfo")) client = json::stringOr(*ci, "name");
    }
    {
      std::lock_guard l(mu_);
      agent_ = agentName(client);
    }
    Value r = Value::object();
    r["capabilities"] = Value{{"tools", Value::object()}};
    r["instructions"] = kInstructions;
    r["protocolVersion"] = version.empty() ? kMCPProtocolVersion : version;
    r["serverInfo"] = Value{{"name", "velmora"}, {"title", "Velmora"}, {"version", base::programVersion()}};
    return r;
  }
  if (method == "tools/list") return Value{{"tools", mcpTools()}};
  if (method == "tools/call") {
    auto p = json::parse(params);
    std::string name;
    if (!p || !(p->is_object() || p->is_null()) || (p->is_object() && !textMember(*p, "name", name))) {
      err = rpcError{-32602, "bad params"};
      return nullptr;
    }
    std::string arguments;
    if (p->is_object()) {
      auto members = rawMembers(params);
      if (auto a = members.find("arguments"); a != members.end()) arguments = a->second;
    }
    toolResult t = call(name, arguments);
    Value r = Value::object();
    r["content"] = Value::array({Value{{"text", t.text}, {"type", "text"}}});
    if (t.isError) r["isError"] = true;
    return r;
  }
  err = rpcError{-32601, "method not found: " + method};
  return nullptr;
}

toolResult mcpServer::call(const std::string& name, const std::string& arguments) {
  std::string machine, command, path, content, reason;
  int64_t timeoutSeconds = 0;
  if (!arguments.empty()) {
    auto a = json::parse(arguments);
    if (!a) return errorResult("bad arguments: " + a.error().message());
    if (!a->is_null()) {
      if (!a->is_object()) return errorResult("bad arguments: the arguments must be a JSON object");
      const std::pair<const char*, std::string*> texts[] = {
          {"machine", &machine}, {"command", &command}, {"path", &path}, {"content", &content}, {"reason", &reason}};
      for (const auto& [key, dst] : texts)
        if (!textMember(*a, key, *dst)) return errorResult(fmt::format("bad arguments: {} must be a string", key));
      if (const Value* t = json::getMember(*a, "timeoutSeconds"); t && !t->is_null()) {
        auto n = json::getInt(*a, "timeoutSeconds");
        if (!n || !(t->is_number_integer() || t->is_number_unsigned()))
          return errorResult("bad arguments: timeoutSeconds must be a whole number");
        timeoutSeconds = *n;
      }
    }
  }
  if (name == "list_machines") return listMachines();
  auto kind = kToolKinds.find(name);
  if (kind == kToolKinds.end()) return errorResult("unknown tool " + name);
  if ((kind->second == agentjob::kKindRead || kind->second == agentjob::kKindWrite) && base::trimSpace(path).empty())
    return errorResult("path is required");
  if (kind->second == agentjob::kKindRun && base::trimSpace(command).empty()) return errorResult("command is required");
  std::string why(base::trimSpace(reason));
  if (kind->second != agentjob::kKindInfo && why.size() < 3)
    return errorResult("give a reason: the person allowing it reads it");
  if (command.size() > kCommandLimit || path.size() > kPathLimit || content.size() > kContentLimit)
    return errorResult(kTooLong);

  daemon::LocalJobRequest req;
  req.machine = machine;
  req.job.kind = kind->second;
  req.job.command = command;
  req.job.path = path;
  req.job.content = content;
  req.job.timeoutSeconds = timeoutSeconds;
  req.reason = why;
  req.agent = agent();
  auto r = job(req);
  if (!r) return errorResult(serviceError(r.error()));
  std::string text = json::indented(localJobView(req.job, *r));
  // The answer must fit in one line of our own limit once escaped: what the
  // job printed is cut until it does, and the cut is said.
  for (int round = 0; replySize(text) > kMCPLineLimit && round < 8; ++round) {
    auto& res = r->result;
    double keep = static_cast<double>(kMCPLineLimit) / static_cast<double>(replySize(text)) * 0.9;
    res.output = std::string(base::cutUTF8(res.output, static_cast<size_t>(res.output.size() * keep)));
    res.errors = std::string(base::cutUTF8(res.errors, static_cast<size_t>(res.errors.size() * keep)));
    res.truncated = true;
    text = json::indented(localJobView(req.job, *r));
  }
  return {text, false};
}

toolResult mcpServer::listMachines() {
  auto st = status();
  if (!st) return errorResult(serviceError(st.error()));
  if (!st->self) return errorResult("This computer isn't signed in to Velmora.");
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  Value machines = Value::array();
  machines.push_back(Value{{"name", st->self->name}, {"address", st->self->ipv4}, {"online", true},
                           {"note", "this computer"}});
  const std::string& user = st->self->user;
  if (!user.empty()) {
    for (const auto& p : st->peers) {
      if (lower(p.user) != lower(user)) continue;
      Value m = Value::object();
      m["name"] = p.name;
      m["address"] = p.ipv4;
      if (!p.os.empty()) m["os"] = p.os;
      m["online"] = p.online;
      machines.push_back(std::move(m));
    }
  }
  std::string level;
  for (const auto& f : st->features) {
    if (f == "agent-level:look" || f == "agent-level:ask") {
      level = f.substr(f.find(':') + 1);
      break;
    }
  }
  Value v = Value::object();
  v["allowed"] = level == "look" ? "Looking only (machine_info), as the workspace set it. Each machine follows its own "
                                   "setting."
                 : level == "ask" ? "Commands and files too, each allowed by the person first."
                                  : "The workspace doesn't let agents work on this computer.";
  v["machines"] = std::move(machines);
  v["note"] =
      "Only this person's own computers are here. Servers and other people's machines are reached through the "
      "dashboard's agent connection.";
  return {json::indented(v), false};
}

base::Status mcpCmd(const Args& args) {
  base::FlagSet fs("mcp");
  fs.setUsage([](const base::FlagSet& f) {
    f.write(fmt::format(
        "Usage: {0} mcp\n\nAn MCP server on stdin/stdout for an AI agent app on this computer.\nAdd it to the app as a "
        "command: {0} mcp\n",
        client::programName));
  });
  parseFlags(fs, args, true);
  mcpServer s;
  s.status = [] { return localClient().Status(); };
  s.job = [](const daemon::LocalJobRequest& r) { return localClient().LocalJob(r); };
  s.out = [](std::string_view line) { writeOut(line); };
  return s.serve([](char* p, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t r = ::read(0, p, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return base::fail(base::sysError("read", errno));
    }
  });
}

}  // namespace vintrel::cli
