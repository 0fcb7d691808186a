#include "base/shares.h"

#include <gtest/gtest.h>

namespace vintrel::base {
namespace {

TEST(Shares, WhoseOldestMakesRoom) {
  struct Case {
    const char* name;
    std::map<std::string, size_t> held;
    std::string source;
    std::optional<std::string> want;
  } cases[] = {
      {"nobody holds a place", {}, "a", std::nullopt},
      {"a newcomer beside one that holds all", {{"flood", 32}}, "a", "flood"},
      {"the one holding all comes again", {{"flood", 32}}, "flood", std::nullopt},
      {"two more than the newcomer's", {{"a", 3}, {"b", 1}}, "b", "a"},
      {"only one more", {{"a", 2}, {"b", 1}}, "b", std::nullopt},
      {"even shares stay", {{"a", 8}, {"b", 8}, {"c", 8}, {"d", 8}}, "e", "a"},
      {"the biggest of several", {{"a", 4}, {"b", 9}, {"c", 6}}, "c", "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overShare(c.held, c.source), c.want);
  }
}

}  // namespace
}  // namespace vintrel::base
