// AdmissionReview (admission.k8s.io/v1): what the API server posts to a
// validating webhook, and the answer it expects.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kube/meta/types.h"
#include "utils/error/error.h"
#include "utils/record/record.h"

namespace jw::kube::webhook {

struct KindRef : record::Methods<KindRef> {
  std::string Group;
  std::string Version;
  std::string Kind;

  static constexpr std::string_view kRecordName = "GroupVersionKind";
  static constexpr auto Fields() {
    using T = KindRef;
    return std::tuple(record::Field("Group", "group", &T::Group),
                      record::Field("Version", "version", &T::Version),
                      record::Field("Kind", "kind", &T::Kind));
  }
};

struct AdmissionRequest : record::Methods<AdmissionRequest> {
  std::string UID;
  KindRef Kind;
  std::string Name;
  std::string Namespace;
  std::string Operation;  // CREATE, UPDATE, DELETE or CONNECT
  record::RawJSON Object;
  record::RawJSON OldObject;
  std::optional<bool> DryRun;
  nlohmann::json Rest;  // resource, user info, options: kept, not read

  static constexpr std::string_view kRecordName = "AdmissionRequest";
  static constexpr auto Fields() {
    using T = AdmissionRequest;
    return std::tuple(record::Field("UID", "uid", &T::UID), record::Field("Kind", "kind", &T::Kind),
                      record::Field("Name", "name", &T::Name, record::OmitEmpty),
                      record::Field("Namespace", "namespace", &T::Namespace, record::OmitEmpty),
                      record::Field("Operation", "operation", &T::Operation),
                      record::Field("Object", "object", &T::Object, record::OmitEmpty),
                      record::Field("OldObject", "oldObject", &T::OldObject, record::OmitEmpty),
                      record::Field("DryRun", "dryRun", &T::DryRun, record::OmitEmpty),
                      record::Field("Rest", "", &T::Rest));
  }
};

struct ResultStatus : record::Methods<ResultStatus> {
  std::int32_t Code = 0;
  std::string Message;
  std::string Reason;

  static constexpr std::string_view kRecordName = "Status";
  static constexpr auto Fields() {
    using T = ResultStatus;
    return std::tuple(record::Field("Code", "code", &T::Code, record::OmitEmpty),
                      record::Field("Message", "message", &T::Message, record::OmitEmpty),
                      record::Field("Reason", "reason", &T::Reason, record::OmitEmpty));
  }
};

struct AdmissionResponse : record::Methods<AdmissionResponse> {
  std::string UID;
  bool Allowed = false;
  std::optional<ResultStatus> Status;

  static constexpr std::string_view kRecordName = "AdmissionResponse";
  static constexpr auto Fields() {
    using T = AdmissionResponse;
    return std::tuple(record::Field("UID", "uid", &T::UID),
                      record::Field("Allowed", "allowed", &T::Allowed),
                      record::Field("Status", "status", &T::Status, record::OmitEmpty));
  }
};

struct AdmissionReview : record::Methods<AdmissionReview> {
  meta::TypeMeta TypeMeta;
  std::optional<AdmissionRequest> Request;
  std::optional<AdmissionResponse> Response;

  static constexpr std::string_view kRecordName = "AdmissionReview";
  static constexpr auto Fields() {
    using T = AdmissionReview;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, record::Inline),
                      record::Field("Request", "request", &T::Request, record::OmitEmpty),
                      record::Field("Response", "response", &T::Response, record::OmitEmpty));
  }
};

// Decides one request: nothing to admit it, an error (its text is the
// message the user sees) to refuse it.
using Validate = std::function<Result<void>(const AdmissionRequest&)>;

// Answers a posted AdmissionReview: the response carries the request's uid,
// allowed (code 200) or refused (code 403, reason Forbidden, the error's
// text). A body that is not an AdmissionReview with a request is an error.
Result<std::string> Review(std::string_view body, const Validate& validate);

// The path of a kind's validating webhook:
// "/validate-" + group with "." as "-" + "-" + version + "-" + lower-case kind.
std::string ValidatePath(std::string_view group, std::string_view version, std::string_view kind);

}  // namespace jw::kube::webhook
