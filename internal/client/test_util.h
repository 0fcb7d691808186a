// Test tooling: the shared temporary folders and file helpers under the
// names the package's tests use.
#pragma once

#include "base/test_util.h"

namespace vintrel::client::testing {

using base::testing::modeOf;
using base::testing::readAll;
using base::testing::TempDir;

}  // namespace vintrel::client::testing
