// Records of the meta API that travel beside resources: the Status of a
// failed (or finished) request, watch events and list options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kube/meta/object.h"
#include "kube/meta/types.h"
#include "utils/record/record.h"

namespace jw::kube::meta {

// The group-version of the meta API's own kinds.
inline constexpr std::string_view kMetaGroup = "meta.k8s.io";
inline constexpr std::string_view kMetaVersion = "v1";

inline constexpr std::string_view StatusSuccess = "Success";
inline constexpr std::string_view StatusFailure = "Failure";

struct StatusCause : record::Methods<StatusCause> {
  std::string Type;  // the cause's reason
  std::string Message;
  std::string Field;

  static constexpr std::string_view kRecordName = "StatusCause";
  static constexpr auto Fields() {
    using T = StatusCause;
    return std::tuple(record::Field("Type", "reason", &T::Type, OmitEmpty).Tag(1),
                      record::Field("Message", "message", &T::Message, OmitEmpty).Tag(2),
                      record::Field("Field", "field", &T::Field, OmitEmpty).Tag(3));
  }
};

struct StatusDetails : record::Methods<StatusDetails> {
  std::string Name;
  std::string Group;
  std::string Kind;
  std::string UID;
  std::vector<StatusCause> Causes;
  std::int32_t RetryAfterSeconds = 0;

  static constexpr std::string_view kRecordName = "StatusDetails";
  static constexpr auto Fields() {
    using T = StatusDetails;
    return std::tuple(
        record::Field("Name", "name", &T::Name, OmitEmpty).Tag(1),
        record::Field("Group", "group", &T::Group, OmitEmpty).Tag(2),
        record::Field("Kind", "kind", &T::Kind, OmitEmpty).Tag(3),
        record::Field("UID", "uid", &T::UID, OmitEmpty).Tag(6),
        record::Field("Causes", "causes", &T::Causes, OmitEmpty).Tag(4),
        record::Field("RetryAfterSeconds", "retryAfterSeconds", &T::RetryAfterSeconds, OmitEmpty)
            .Tag(5));
  }
};

// The answer of the API server to a failed request ("status": "Failure",
// with a machine-readable reason such as "NotFound" or "Conflict").
class Status : public RecordObject<Status> {
 public:
  meta::TypeMeta TypeMeta;
  meta::ListMeta ListMeta;
  std::string Status_;  // "Success" or "Failure"
  std::string Message;
  std::string Reason;
  std::optional<StatusDetails> Details;
  std::int32_t Code = 0;

  static constexpr std::string_view kRecordName = "Status";
  static constexpr auto Fields() {
    using T = meta::Status;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, Inline),
                      record::Field("ListMeta", "metadata", &T::ListMeta).Tag(1),
                      record::Field("Status", "status", &T::Status_, OmitEmpty).Tag(2),
                      record::Field("Message", "message", &T::Message, OmitEmpty).Tag(3),
                      record::Field("Reason", "reason", &T::Reason, OmitEmpty).Tag(4),
                      record::Field("Details", "details", &T::Details, OmitEmpty).Tag(5),
                      record::Field("Code", "code", &T::Code, OmitEmpty).Tag(6));
  }
};

inline constexpr std::string_view WatchAdded = "ADDED";
inline constexpr std::string_view WatchModified = "MODIFIED";
inline constexpr std::string_view WatchDeleted = "DELETED";
inline constexpr std::string_view WatchBookmark = "BOOKMARK";
inline constexpr std::string_view WatchError = "ERROR";

// One line of a watch stream. The object is kept as raw JSON so that the
// reader decodes it into the kind it watches (or into a Status for ERROR).
class WatchEvent : public RecordObject<WatchEvent> {
 public:
  meta::TypeMeta TypeMeta;  // empty on the wire; lets the scheme name it
  std::string Type;
  record::RawJSON Object;

  static constexpr std::string_view kRecordName = "WatchEvent";
  static constexpr auto Fields() {
    using T = WatchEvent;
    return std::tuple(record::Field("TypeMeta", "", &T::TypeMeta, Inline),
                      record::Field("Type", "type", &T::Type).Tag(1),
                      record::Field("Object", "object", &T::Object).Tag(2));
  }
};

// Options of list and watch requests (query parameters of the same names).
class ListOptions : public RecordObject<ListOptions> {
 public:
  meta::TypeMeta TypeMeta;
  std::string LabelSelector;
  std::string FieldSelector;
  bool Watch = false;
  bool AllowWatchBookmarks = false;
  std::string ResourceVersion;
  std::string ResourceVersionMatch;
  std::optional<std::int64_t> TimeoutSeconds;
  std::int64_t Limit = 0;
  std::string Continue;
  std::optional<bool> SendInitialEvents;

  static constexpr std::string_view kRecordName = "ListOptions";
  static constexpr auto Fields() {
    using T = ListOptions;
    return std::tuple(
        record::Field("TypeMeta", "", &T::TypeMeta, Inline),
        record::Field("LabelSelector", "labelSelector", &T::LabelSelector, OmitEmpty),
        record::Field("FieldSelector", "fieldSelector", &T::FieldSelector, OmitEmpty),
        record::Field("Watch", "watch", &T::Watch, OmitEmpty),
        record::Field("AllowWatchBookmarks", "allowWatchBookmarks", &T::AllowWatchBookmarks,
                      OmitEmpty),
        record::Field("ResourceVersion", "resourceVersion", &T::ResourceVersion, OmitEmpty),
        record::Field("ResourceVersionMatch", "resourceVersionMatch", &T::ResourceVersionMatch,
                      OmitEmpty),
        record::Field("TimeoutSeconds", "timeoutSeconds", &T::TimeoutSeconds, OmitEmpty),
        record::Field("Limit", "limit", &T::Limit, OmitEmpty),
        record::Field("Continue", "continue", &T::Continue, OmitEmpty),
        record::Field("SendInitialEvents", "sendInitialEvents", &T::SendInitialEvents, OmitEmpty));
  }
};

}  // namespace jw::kube::meta
