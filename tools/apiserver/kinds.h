// The resource kinds the emulator serves, described by a fixed table.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace jw::apiserver {

struct Kind {
  std::string group;  // empty for the core group
  std::string version;
  std::string kind;
  std::string plural;
  std::string singular;
  bool namespaced = true;
  bool has_status = true;
  // Served for create only and never stored: the reviews that answer a question
  // (SelfSubjectAccessReview, SelfSubjectReview).
  bool create_only = false;
  int index = 0;  // position in the table, used to address per-kind storage

  // "service.ovix.io/v1", or "v1" for the core group.
  std::string APIVersion() const { return group.empty() ? version : group + "/" + version; }
  // "/apis/service.ovix.io/v1", or "/api/v1" for the core group.
  std::string PathPrefix() const {
    return group.empty() ? "/api/" + version : "/apis/" + group + "/" + version;
  }
  // "operations.service.ovix.io" (or "namespaces"), as the server names a resource in messages.
  std::string QualifiedResource() const { return group.empty() ? plural : plural + "." + group; }
  // "Operation.service.ovix.io", as validation messages name a kind.
  std::string QualifiedKind() const { return group.empty() ? kind : kind + "." + group; }
  std::string ListKind() const { return kind + "List"; }
};

inline constexpr std::string_view kServiceGroup = "service.ovix.io";

// Every kind the emulator knows, in a stable order.
std::span<const Kind> Kinds();

// The kind served under `group`/`version` with this plural, or nullptr.
const Kind* FindKind(std::string_view group, std::string_view version, std::string_view plural);

}  // namespace jw::apiserver
