#include "engine/run.h"

#include <gtest/gtest.h>

namespace vintrel::engine {
namespace {

TEST(Run, SuccessAndFailureForms) {
  EXPECT_TRUE(run("/bin/sh", {"-c", "echo dropped"}));

  auto r = run("/bin/sh", {"-c", "echo '  out and err  ' >&2; exit 3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "/bin/sh -c echo '  out and err  ' >&2; exit 3: exit status 3: out and err");
  const auto* exit = r.error().as<base::ExitDetail>();
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->exitCode, 3);

  r = run("/nonexistent/tool", {"a", "b"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("/nonexistent/tool a b: ")) << r.error().message();
  EXPECT_TRUE(r.error().is(base::ErrNotFound)) << r.error().message();
}

}  // namespace
}  // namespace vintrel::engine
