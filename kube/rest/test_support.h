// Fixtures of the REST client tests: temporary directories and files.
#pragma once

#include "utils/testing/files.h"

namespace jw::kube::rest::testing {

using jw::testing::ReadFileText;
using jw::testing::TempDir;
using jw::testing::WriteFile;

}  // namespace jw::kube::rest::testing
