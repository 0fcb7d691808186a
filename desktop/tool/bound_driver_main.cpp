// Test tooling: the app's bound methods without the window, for end-to-end
// tests that need the service to take the caller for the installed app (an
// app started for automation never is). Not shipped; the real app is
// `Velmora`. A test puts it where the app is installed.
//
//   velmora-bound-test [--approvals-host HOST]
//
// Reads one call a line, {"call": NAME, "args": [...]}, or a local API
// call as the app makes it, {"local": [METHOD, PATH, BODY or null]} (with
// "answer": false for a route that answers no JSON), and answers each with
// one line: {"result": ...} or {"error": TEXT}.
#include <sys/prctl.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "base/json.h"
#include "desktop/app.h"
#include "desktop/bindings.h"

using namespace vintrel;
namespace json = base::json;

int main(int argc, char** argv) {
  // As the app does first: the service trusts no process others may trace.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  desktop::AppOptions o;
  for (int i = 1; i < argc; i++)
    if (std::strcmp(argv[i], "--approvals-host") == 0 && i + 1 < argc) o.approvalsHost = argv[++i];
  desktop::App app(std::move(o));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json::Value out = json::Value::object();
    auto in = json::parse(line);
    if (!in || !in->is_object()) {
      out["error"] = "not a call: " + line;
    } else if (const json::Value* local = json::getMember(*in, "local"); local && local->is_array() &&
                                                                          local->size() == 3) {
      std::optional<json::Value> body;
      if (!(*local)[2].is_null()) body = (*local)[2];
      json::Value answer;
      bool wantAnswer = json::boolOr(*in, "answer", true);
      auto r = app.lc().doRequest((*local)[0].get<std::string>(), (*local)[1].get<std::string>(), body,
                                  wantAnswer ? &answer : nullptr);
      if (r)
        out["result"] = answer;
      else
        out["error"] = r.error().message();
    } else {
      const json::Value* args = json::getMember(*in, "args");
      auto r = desktop::callBound(app, json::stringOr(*in, "call"), args ? *args : json::Value::array());
      if (r)
        out["result"] = *r;
      else
        out["error"] = r.error().message();
    }
    std::cout << json::compact(out) << std::endl;
  }
  return 0;
}
