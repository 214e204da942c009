/*
 * Validation of a configured command by scanning its elements: an empty command fails at once, one
 * that is not for Bolt passes, and a Bolt one must carry two flag pairs.
 */
#include "procedure/config.h"

namespace jw::procedure {

Result<void> Config::Validate() const {
  if (Command.empty()) {
    return Fail(Errorf("{}: command array cannot be empty", ErrInvalidExecutionConfiguration));
  }
  if (!IsBoltMode()) return {};

  // Both pairs are checked before returning, so a bare `bolt` gets both errors from one call.
  std::vector<Error> errors;
  if (!HasConsecutiveFlags("--format", "json")) {
    errors.push_back(
        Errorf("{}: bolt mode requires --format json", ErrInvalidExecutionConfiguration));
  }
  if (!HasConsecutiveFlags("--params", "-")) {
    errors.push_back(Errorf("{}: bolt mode requires --params -", ErrInvalidExecutionConfiguration));
  }
  if (auto joined = Join(std::move(errors))) return Fail(*joined);
  return {};
}

bool Config::IsBoltMode() const {
  return !Command.empty() && Command.front().ends_with("bolt");
}

bool Config::HasConsecutiveFlags(std::string_view flag, std::string_view value) const {
  // Comparing `i + 1` avoids `size() - 1`, which would wrap around for an empty Command.
  for (size_t i = 0; i + 1 < Command.size(); ++i) {
    if (Command[i] == flag && Command[i + 1] == value) return true;
  }
  return false;
}

}  // namespace jw::procedure
