// The status block shared by every kind of the service group that has a
// status, its phases, and the interface of resources that carry it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "kube/meta/object.h"
#include "utils/record/record.h"

namespace jw::apis::service::v1 {

// Where a resource stands. Compared exactly (case-sensitive).
using StatusPhase = std::string;

inline constexpr std::string_view PhaseWaiting = "waiting";
inline constexpr std::string_view PhaseRunning = "running";
inline constexpr std::string_view PhaseNotReady = "notready";
inline constexpr std::string_view PhaseDone = "done";
inline constexpr std::string_view PhaseError = "error";
inline constexpr std::string_view PhaseCancelled = "cancelled";

// The description of every kind's object metadata.
inline constexpr std::string_view kObjectMetaDoc =
    "Standard object metadata: name, namespace, labels, annotations.";

// "done", "error" and "cancelled" end a resource's work.
bool IsTerminal(std::string_view phase);

struct CommonStatus : record::Methods<CommonStatus> {
  StatusPhase Phase;
  std::string Reason;  // human-readable explanation, usually an error text

  const StatusPhase& GetPhase() const { return Phase; }
  const std::string& GetReason() const { return Reason; }

  static constexpr std::string_view kRecordName = "CommonStatus";
  static constexpr auto Fields() {
    return std::tuple(
        record::Field("Phase", "phase", &CommonStatus::Phase, record::OmitEmpty)
            .Tag(1)
            .Doc(
                "Where the resource stands: waiting, running, notready, done, error or cancelled."),
        record::Field("Reason", "reason", &CommonStatus::Reason, record::OmitEmpty)
            .Tag(2)
            .Doc("Explanation of the phase, usually a message or an error text."));
  }
  JW_RECORD_SEPARATE(CommonStatus);
};

// A resource of the group with a CommonStatus. CommonStatus() attaches an
// empty status first when the resource has none, so callers can always set
// phase and reason and the change lands in the resource itself.
class StatusObject : public kube::Object {
 public:
  virtual v1::CommonStatus& CommonStatus() = 0;
  // Phase of the status; empty when there is no status.
  virtual std::string_view GetPhase() const = 0;
  bool IsTerminalPhase() const { return IsTerminal(GetPhase()); }
  // The deep copy as an object the client takes.
  std::unique_ptr<kube::Object> DeepCopyClientObject() const { return DeepCopyObject(); }
};

}  // namespace jw::apis::service::v1
