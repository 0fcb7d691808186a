// Build tool: appends the programs of a build to the installer program.
//   velmora-setup-pack OUT STUB NAME=PATH...
#include <cstdio>
#include <string>
#include <vector>

#include "setup/payload.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: velmora-setup-pack OUT STUB NAME=PATH...\n");
    return 2;
  }
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string::npos || eq == 0) {
      std::fprintf(stderr, "velmora-setup-pack: %s isn't NAME=PATH\n", argv[i]);
      return 2;
    }
    files.emplace_back(a.substr(0, eq), a.substr(eq + 1));
  }
  if (auto r = vintrel::setup::packPayload(argv[1], argv[2], files); !r) {
    std::fprintf(stderr, "velmora-setup-pack: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
