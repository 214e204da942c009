/*
 * Defines CommonStatus's record code and the terminal-phase test, for which an empty or unknown
 * phase is not terminal.
 */
#include "apis/service/v1/status.h"

#include "utils/record/proto.h"

namespace jw::apis::service::v1 {

JW_RECORD_DEFINE(CommonStatus)

bool IsTerminal(std::string_view phase) {
  return phase == PhaseDone || phase == PhaseError || phase == PhaseCancelled;
}

}  // namespace jw::apis::service::v1
