// Runs every input of the fuzz corpora through the fuzz bodies, so the
// seeds and every crash found and saved there stay fixed.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

namespace vintrel::wireguard {
namespace noise {
int fuzzMessages(const uint8_t* data, size_t size);
}
namespace uapi {
int fuzzConfig(const uint8_t* data, size_t size);
}

namespace {

void runCorpus(const char* name, int (*fn)(const uint8_t*, size_t)) {
  auto dir = std::filesystem::path(VINTREL_FUZZ_CORPUS) / name;
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    SCOPED_TRACE(e.path().string());
    fn(data.data(), data.size());
    n++;
  }
  EXPECT_GT(n, 0) << "no inputs in " << dir;
}

TEST(FuzzCorpus, Messages) { runCorpus("messages", noise::fuzzMessages); }
TEST(FuzzCorpus, Config) { runCorpus("config", uapi::fuzzConfig); }

}  // namespace
}  // namespace vintrel::wireguard
