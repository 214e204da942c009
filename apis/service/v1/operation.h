// Operation: a request to run one procedure, and its outcome.
//
// A client creates an Operation with a procedure name and JSON arguments;
// the agent serving the operation's instance claims it, runs the procedure
// and writes phase, reason and result values into the status. Setting
// `cancel` in the spec asks the agent to stop the run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "apis/service/v1/status.h"
#include "kube/meta/group_version.h"
#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "utils/record/record.h"

namespace jw::apis::service::v1 {

struct OperationSpec : record::Methods<OperationSpec> {
  std::string Procedure;      // module::plan, or a plan of the default module
  record::RawJSON Arguments;  // handed to the procedure on its standard input
  bool Cancel = false;        // true asks the agent to stop the run

  const std::string& GetProcedure() const { return Procedure; }
  const record::RawJSON& GetArguments() const { return Arguments; }
  bool GetCancel() const { return Cancel; }

  static constexpr std::string_view kRecordName = "OperationSpec";
  static constexpr auto Fields() {
    using T = OperationSpec;
    return std::tuple(
        record::Field("Procedure", "procedure", &T::Procedure, record::OmitEmpty | record::Required)
            .Tag(1)
            .Doc("Procedure to run, as module::plan; a plan without module gets the agent's "
                 "default module."),
        record::Field("Arguments", "arguments", &T::Arguments, record::OmitEmpty)
            .Tag(2)
            .Doc("Parameters of the procedure, any JSON value; the procedure reads them on "
                 "standard input."),
        record::Field("Cancel", "cancel", &T::Cancel, record::OmitEmpty)
            .Tag(3)
            .Doc("Set to true to cancel the operation and kill its procedure."));
  }
  JW_RECORD_SEPARATE(OperationSpec);
};

struct OperationStatus : record::Methods<OperationStatus> {
  v1::CommonStatus CommonStatus;
  record::RawJSON Values;  // result values of a finished procedure

  const record::RawJSON& GetValues() const { return Values; }
  const StatusPhase& GetPhase() const { return CommonStatus.Phase; }
  const std::string& GetReason() const { return CommonStatus.Reason; }

  static constexpr std::string_view kRecordName = "OperationStatus";
  static constexpr auto Fields() {
    using T = OperationStatus;
    return std::tuple(record::Field("CommonStatus", "", &T::CommonStatus, record::Inline).Tag(1),
                      record::Field("Values", "values", &T::Values, record::OmitEmpty)
                          .Tag(2)
                          .Doc("Result values that the procedure returned."));
  }
  JW_RECORD_SEPARATE(OperationStatus);
};

class Operation : public kube::ObjectBase<Operation, StatusObject> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ObjectMeta ObjectMeta;
  std::optional<OperationSpec> Spec;
  std::optional<OperationStatus> Status;

  static kube::ResourceInfo Resource();

  v1::CommonStatus& CommonStatus() override;
  std::string_view GetPhase() const override;

  // nullptr when absent.
  const OperationSpec* GetSpec() const { return Spec ? &*Spec : nullptr; }
  OperationSpec* GetSpec() { return Spec ? &*Spec : nullptr; }
  const OperationStatus* GetStatus() const { return Status ? &*Status : nullptr; }
  OperationStatus* GetStatus() { return Status ? &*Status : nullptr; }

  // The spec's and status's fields; zero values when absent.
  std::string_view GetProcedure() const;
  const record::RawJSON& GetArguments() const;
  bool GetCancel() const;
  const record::RawJSON& GetValues() const;
  std::string_view GetReason() const;

  static constexpr std::string_view kRecordName = "Operation";
  static constexpr std::string_view kDescription =
      "A request to the agent of one service instance to run a procedure; the agent reports phase, "
      "reason and result values in the status.";
  static constexpr auto Fields() {
    using T = Operation;
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
        record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(2).Doc(kObjectMetaDoc),
        record::Field("Spec", "spec", &T::Spec, record::OmitEmpty | record::Required)
            .Tag(3)
            .Doc("What the client asks for: the procedure, its arguments and whether to cancel."),
        record::Field("Status", "status", &T::Status, record::OmitEmpty)
            .Tag(4)
            .Doc("What the agent reports: phase, reason and result values."));
  }
  JW_RECORD_SEPARATE(Operation);
};

class OperationList : public kube::ListBase<OperationList, Operation> {
 public:
  kube::meta::TypeMeta TypeMeta;
  kube::meta::ListMeta ListMeta;
  std::vector<Operation> Items;

  static constexpr std::string_view kRecordName = "OperationList";
  static constexpr auto Fields() {
    using T = OperationList;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline).Tag(1),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(2),
                      record::Field("Items", "items", &T::Items).Tag(3));
  }
  JW_RECORD_SEPARATE(OperationList);
};

}  // namespace jw::apis::service::v1
