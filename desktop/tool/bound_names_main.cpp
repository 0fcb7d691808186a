// Build tooling: writes the page's list of bound method names
// (frontend/src/bound_methods.d.ts) from the table the app's features
// register, so the front end's type check refuses a name the program
// doesn't bind. Not shipped.
//
//   velmora-bound-names FILE           writes FILE unless it already says so
//   velmora-bound-names --check FILE   fails when FILE says something else
#include <cstdio>
#include <cstring>
#include <string>

#include "base/files.h"
#include "desktop/app.h"
#include "desktop/bindings.h"

using namespace vintrel;

namespace {

// As Prettier lays it out, so the format check passes on it.
std::string declaration(const std::vector<std::string>& names) {
  std::string out =
      "// The names of the bound methods the program registers, written by\n"
      "// velmora-bound-names (desktop/tool) at each build: do not edit.\n"
      "export type BoundMethod =\n";
  for (size_t i = 0; i < names.size(); i++)
    out += "  | '" + names[i] + "'" + (i + 1 == names.size() ? ";\n" : "\n");
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool check = argc == 3 && std::strcmp(argv[1], "--check") == 0;
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: velmora-bound-names [--check] FILE\n");
    return 2;
  }
  std::string path = argv[argc - 1];
  desktop::AppOptions o;
  // Nothing is read or started: the app is made only for its table.
  o.remoteDir = "";
  o.log = base::Logger([](std::string_view) {});
  desktop::App app(std::move(o));
  std::string want = declaration(desktop::boundMethods(app));
  auto have = base::readFile(path);
  if (have && *have == want) return 0;
  if (check) {
    std::fprintf(stderr, "%s doesn't list the methods the app binds: build the project to write it again\n",
                 path.c_str());
    return 1;
  }
  if (auto r = base::writeFileAtomic(path, want, 0644); !r) {
    std::fprintf(stderr, "writing %s: %s\n", path.c_str(), r.error().message().c_str());
    return 1;
  }
  return 0;
}
