// Golden files of the framework's fixed texts: cli/testdata/golden/<name>.
// JW_UPDATE_GOLDEN=1 in the environment rewrites them from the actual output
// (review the difference before committing it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "utils/testing/files.h"

namespace jw::cli::testing {

inline void ExpectGolden(const std::string& name, const std::string& actual) {
  const std::string path = JW_SOURCE_DIR "/cli/testdata/golden/" + name;
  if (const char* update = std::getenv("JW_UPDATE_GOLDEN"); update != nullptr && *update != '\0') {
    jw::testing::WriteFile(path, actual);
    return;
  }
  EXPECT_EQ(actual, jw::testing::ReadFileText(path)) << "golden file " << path;
}

}  // namespace jw::cli::testing
