// Runs a libFuzzer harness without libFuzzer, so that the normal build
// compiles every harness and the unit tests run it: over the files (and
// the files in the folders) named on the command line, each also with a
// few bytes changed, then over generated inputs of every length up to
// 1 KiB. The inputs are the same on every run.
//
//   <package>_fuzz [FILE|FOLDER...]
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr size_t kMaxGenerated = 1024;
constexpr int kMutationsPerFile = 32;

struct Rng {
  uint64_t s = 0x9e3779b97f4a7c15ULL;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

void run(const std::vector<uint8_t>& in) { LLVMFuzzerTestOneInput(in.empty() ? nullptr : in.data(), in.size()); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (const auto& e : std::filesystem::directory_iterator(p))
        if (e.is_regular_file()) files.push_back(e.path());
    } else {
      files.push_back(p);
    }
  }
  Rng rng;
  size_t runs = 0;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "%s: cannot read %s\n", argv[0], f.c_str());
      return 2;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run(data);
    ++runs;
    for (int m = 0; m < kMutationsPerFile && !data.empty(); ++m) {
      auto changed = data;
      for (int k = 0; k < 1 + int(rng.next() % 4); ++k) changed[rng.next() % changed.size()] = uint8_t(rng.next());
      run(changed);
      ++runs;
    }
  }
  for (size_t n = 0; n <= kMaxGenerated; ++n) {
    std::vector<uint8_t> data(n);
    for (auto& b : data) b = uint8_t(rng.next());
    run(data);
    ++runs;
  }
  std::printf("%zu inputs, %zu from files\n", runs, files.size());
  return 0;
}
