// The protobuf form of the requests of access.cpp: typed clients (kubectl create token,
// kubectl auth can-i, kubectl auth whoami) post TokenRequests and reviews in it. Only
// what the emulator reads is declared; other fields are skipped when decoded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kube/meta/object.h"
#include "utils/record/record.h"

namespace jw::apiserver::access {

// Describes the bodies of TokenRequests and self-subject reviews as plain structs whose Fields()
// hands record::Methods one table per message. An entry ties a member to its API name and, through
// Tag, to its protobuf field number. The top-level records hold metadata at tag 1 and, where the
// message has one, a spec at tag 2, which nests the smaller structs. Tags are the wire format:
// they have to equal the numbers in Kubernetes' own messages, or a client's field is skipped or
// read as another.
struct TokenRequestSpec : record::Methods<TokenRequestSpec> {
  std::vector<std::string> Audiences;
  // Optional, so a request without a lifetime stays distinct from one that gives 0 or another
  // number that is too small.
  std::optional<int64_t> ExpirationSeconds;

  static constexpr std::string_view kRecordName = "TokenRequestSpec";
  static constexpr auto Fields() {
    using T = TokenRequestSpec;
    // The tags jump from 1 to 4 because they are Kubernetes' field numbers, not positions in this
    // tuple. Closing the gap would lose the lifetime that clients send.
    return std::tuple(
        record::Field("Audiences", "audiences", &T::Audiences, record::OmitEmpty).Tag(1),
        record::Field("ExpirationSeconds", "expirationSeconds", &T::ExpirationSeconds,
                      record::OmitEmpty)
            .Tag(4));
  }
};

// The account is not in the body: the URL names it, as in serviceaccounts/robot/token.
struct TokenRequest : record::Methods<TokenRequest> {
  kube::meta::ObjectMeta ObjectMeta;
  TokenRequestSpec Spec;

  static constexpr std::string_view kRecordName = "TokenRequest";
  static constexpr auto Fields() {
    using T = TokenRequest;
    return std::tuple(record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(1),
                      record::Field("Spec", "spec", &T::Spec).Tag(2));
  }
};

struct ResourceAttributes : record::Methods<ResourceAttributes> {
  // Empty strings carry meaning: an empty Group is the core API group. Subresource is held apart
  // from Resource, so "operations" and "status" here correspond to "operations/status" in an RBAC
  // rule.
  std::string Namespace, Verb, Group, Version, Resource, Subresource, Name;

  static constexpr std::string_view kRecordName = "ResourceAttributes";
  static constexpr auto Fields() {
    using T = ResourceAttributes;
    // The members all have the same type, so two swapped tags would still compile and put, say,
    // the verb into Group.
    return std::tuple(
        record::Field("Namespace", "namespace", &T::Namespace, record::OmitEmpty).Tag(1),
        record::Field("Verb", "verb", &T::Verb, record::OmitEmpty).Tag(2),
        record::Field("Group", "group", &T::Group, record::OmitEmpty).Tag(3),
        record::Field("Version", "version", &T::Version, record::OmitEmpty).Tag(4),
        record::Field("Resource", "resource", &T::Resource, record::OmitEmpty).Tag(5),
        record::Field("Subresource", "subresource", &T::Subresource, record::OmitEmpty).Tag(6),
        record::Field("Name", "name", &T::Name, record::OmitEmpty).Tag(7));
  }
};

// Asks about a URL that is no API resource, such as "get" on /apis.
struct NonResourceAttributes : record::Methods<NonResourceAttributes> {
  std::string Path, Verb;

  static constexpr std::string_view kRecordName = "NonResourceAttributes";
  static constexpr auto Fields() {
    using T = NonResourceAttributes;
    return std::tuple(record::Field("Path", "path", &T::Path, record::OmitEmpty).Tag(1),
                      record::Field("Verb", "verb", &T::Verb, record::OmitEmpty).Tag(2));
  }
};

struct SelfSubjectAccessReviewSpec : record::Methods<SelfSubjectAccessReviewSpec> {
  // A valid review sets exactly one of these two. Being optional, they tell an absent message from
  // one that is present with empty strings, so a spec with neither can be refused.
  std::optional<ResourceAttributes> Resource;
  std::optional<NonResourceAttributes> NonResource;

  static constexpr std::string_view kRecordName = "SelfSubjectAccessReviewSpec";
  static constexpr auto Fields() {
    using T = SelfSubjectAccessReviewSpec;
    return std::tuple(
        record::Field("Resource", "resourceAttributes", &T::Resource, record::OmitEmpty).Tag(1),
        record::Field("NonResource", "nonResourceAttributes", &T::NonResource, record::OmitEmpty)
            .Tag(2));
  }
};

struct SelfSubjectAccessReview : record::Methods<SelfSubjectAccessReview> {
  kube::meta::ObjectMeta ObjectMeta;
  SelfSubjectAccessReviewSpec Spec;

  static constexpr std::string_view kRecordName = "SelfSubjectAccessReview";
  static constexpr auto Fields() {
    using T = SelfSubjectAccessReview;
    return std::tuple(record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(1),
                      record::Field("Spec", "spec", &T::Spec).Tag(2));
  }
};

struct SelfSubjectRulesReviewSpec : record::Methods<SelfSubjectRulesReviewSpec> {
  std::string Namespace;

  static constexpr std::string_view kRecordName = "SelfSubjectRulesReviewSpec";
  static constexpr auto Fields() {
    return std::tuple(record::Field("Namespace", "namespace",
                                    &SelfSubjectRulesReviewSpec::Namespace, record::OmitEmpty)
                          .Tag(1));
  }
};

struct SelfSubjectRulesReview : record::Methods<SelfSubjectRulesReview> {
  kube::meta::ObjectMeta ObjectMeta;
  SelfSubjectRulesReviewSpec Spec;

  static constexpr std::string_view kRecordName = "SelfSubjectRulesReview";
  static constexpr auto Fields() {
    using T = SelfSubjectRulesReview;
    return std::tuple(record::Field("ObjectMeta", "metadata", &T::ObjectMeta).Tag(1),
                      record::Field("Spec", "spec", &T::Spec).Tag(2));
  }
};

// There is no spec because the question is always about the caller, whose identity comes from the
// request's credentials and not from its body.
struct SelfSubjectReview : record::Methods<SelfSubjectReview> {
  kube::meta::ObjectMeta ObjectMeta;

  static constexpr std::string_view kRecordName = "SelfSubjectReview";
  static constexpr auto Fields() {
    return std::tuple(
        record::Field("ObjectMeta", "metadata", &SelfSubjectReview::ObjectMeta).Tag(1));
  }
};

}  // namespace jw::apiserver::access
