// Who may do what: authentication (the administrator's token and the service-account
// tokens of the TokenRequest API), impersonation (kubectl --as), authorization of every
// request as its URL describes it, and the reviews that answer a client's questions about
// itself (kubectl auth can-i, kubectl auth whoami).
#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>

#include "kube/runtime/protobuf.h"
#include "tools/apiserver/access_records.h"
#include "tools/apiserver/rbac.h"
#include "tools/apiserver/server_impl.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

// Does not stop at the first differing byte, so the time taken does not tell how much of a guessed
// token is right. Only a difference in length returns early.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

const Kind& ServiceAccounts() {
  return *FindKind("", "v1", "serviceaccounts");
}

// The name a field selector requires exactly ("metadata.name=x"), or empty.
std::string SelectedName(const httplib::Request& req) {
  if (!req.has_param("fieldSelector")) return "";
  std::string selector = req.get_param_value("fieldSelector");
  // The longer prefix must be tried first: "metadata.name==x" also starts with "metadata.name=",
  // which would leave "=x" as the name.
  for (std::string_view prefix : {"metadata.name==", "metadata.name="}) {
    // A comma means further conditions, so "metadata.name=a,status.phase=b" yields no name.
    if (selector.starts_with(prefix) && selector.find(',') == std::string::npos) {
      return selector.substr(prefix.size());
    }
  }
  return "";
}

// The body of a TokenRequest or a review as JSON, from the protobuf form when the
// request is in it (decoded through the record R).
template <typename R>
ApiResult<json> AccessBody(const httplib::Request& req, std::string_view kind) {
  if (!kube::runtime::IsProtobufMediaType(req.get_header_value("Content-Type"))) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return std::unexpected(BadRequest("the request body is not valid JSON"));
    return body;
  }
  auto unknown = kube::runtime::DecodeEnvelope(req.body);
  if (!unknown) return std::unexpected(BadRequest(unknown.error().Message()));
  R rec;
  // A body of another kind is not decoded. The empty record goes on with the kind the envelope
  // claims, and the caller's CheckTypeMeta judges it.
  if (unknown->TypeMeta.Kind == kind) {
    if (auto ok = record::proto::Unmarshal(unknown->Raw.Data(), rec); !ok) {
      return std::unexpected(BadRequest(
          fmt::format("the {} in the request body is malformed: {}", kind, ok.error().Message())));
    }
  }
  json doc = record::ToJson(rec);
  // In the protobuf form the type stands in the envelope, not in the message, so it is copied in
  // to give callers the same shape as a JSON body.
  doc["apiVersion"] = unknown->TypeMeta.APIVersion;
  doc["kind"] = unknown->TypeMeta.Kind;
  return doc;
}

// The bounds of a token's lifetime.
constexpr int64_t kMinTokenSeconds = 10 * 60;
// 4294967296 seconds; the shift needs a 64-bit operand because the result does not fit in 32 bits.
constexpr int64_t kMaxTokenSeconds = int64_t{1} << 32;

}  // namespace

// Resolves the bearer token to a user; nullopt means the request identifies nobody. The
// administrator's token is tried first, then the service-account tokens, and only a token that is
// neither falls back to the rule for open servers.
std::optional<UserInfo> Server::Impl::Authenticate(const httplib::Request& req) const {
  std::string_view token;
  auto it = req.headers.find("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // Another scheme, such as Basic, leaves the token empty and is treated like a missing header.
  if (it != req.headers.end() && std::string_view(it->second).starts_with(kBearer)) {
    token = std::string_view(it->second).substr(kBearer.size());
  }
  // Without a token of its own (plain HTTP by default) the server authenticates nobody
  // and everyone acts as the administrator, unless a service-account token says otherwise.
  const bool open = token_.empty();
  if (token.empty()) return open ? std::optional(AdminUser()) : std::nullopt;
  if (!open && ConstantTimeEquals(token, token_)) return AdminUser();
  if (auto claims = tokens_->Verify(token, std::time(nullptr))) {
    bool for_us = std::find(claims->audiences.begin(), claims->audiences.end(), kTokenAudience) !=
                  claims->audiences.end();
    // A token is bound to its account: it ends with the account.
    ObjectPtr account = store_->Get(ServiceAccounts(), claims->ns, claims->name);
    // The uid is compared as well as the name, so a token issued to an earlier account does not
    // work for a later one of the same name with a different uid.
    if (for_us && account && account->object["metadata"].value("uid", "") == claims->uid) {
      return ServiceAccountUser(claims->ns, claims->name, claims->uid);
    }
    // Refused even on an open server: a verified token with the wrong audience or a vanished
    // account must not turn its holder into the administrator.
    return std::nullopt;
  }
  return open ? std::optional(AdminUser()) : std::nullopt;
}

// Answers the user the request is to act as. Each check is made against the rights of the
// authenticated caller, not those of the identity being assumed, and the first refusal rejects the
// whole request.
ApiResult<UserInfo> Server::Impl::Impersonate(const httplib::Request& req, UserInfo user) const {
  size_t group_count = req.get_header_value_count("Impersonate-Group");
  if (!req.has_header("Impersonate-User")) {
    if (group_count > 0 || req.has_header("Impersonate-Uid")) {
      return std::unexpected(
          InternalError("requested impersonation of groups or a uid without impersonating a user"));
    }
    return user;
  }
  std::string name = req.get_header_value("Impersonate-User");
  std::vector<std::string> groups;
  for (size_t i = 0; i < group_count; ++i)
    groups.push_back(req.get_header_value("Impersonate-Group", i));
  // Asks whether the caller holds the verb "impersonate" on one target, which makes the user, each
  // group and the uid separate authorization questions. nullopt means yes.
  auto may = [&](std::string resource, std::string ns,
                 std::string target) -> std::optional<ApiError> {
    RequestInfo asked{.resource_request = true,
                      .path = req.path,
                      .verb = "impersonate",
                      .ns = std::move(ns),
                      .resource = std::move(resource),
                      .name = std::move(target)};
    // The qualifier reaches the namespace's function; the bare name would find the member
    // Authorize, which takes an HTTP request.
    if (apiserver::Authorize(*store_, user, asked).allowed) return std::nullopt;
    return Forbidden(user, asked);
  };
  UserInfo acting{name, req.get_header_value("Impersonate-Uid"), groups};
  // A service account is checked as the resource "serviceaccounts" in its own namespace, so the
  // right to impersonate can be granted per namespace. Other names are checked as "users" without
  // a namespace.
  if (auto account = ServiceAccountOf(name)) {
    if (auto err = may("serviceaccounts", account->first, account->second)) {
      return std::unexpected(*err);
    }
    // Without group headers the account brings its usual groups. They go into acting.groups and
    // not into groups, so the loop below asks no separate permission for them.
    if (groups.empty())
      acting.groups = ServiceAccountUser(account->first, account->second, "").groups;
  } else if (auto err = may("users", "", name)) {
    return std::unexpected(*err);
  }
  for (const std::string& group : groups) {
    if (auto err = may("groups", "", group)) return std::unexpected(*err);
  }
  if (!acting.uid.empty()) {
    if (auto err = may("uids", "", acting.uid)) return std::unexpected(*err);
  }
  // Added after the checks, so it needs no permission of its own; rules granted to this group then
  // also apply to the assumed user.
  if (!acting.InGroup("system:authenticated")) acting.groups.push_back("system:authenticated");
  return acting;
}

// Decides on the request from its method, path and query; nullopt means allowed, otherwise the
// error is the reply to send.
std::optional<ApiError> Server::Impl::Authorize(const httplib::Request& req,
                                                const UserInfo& user) const {
  // Members of this group pass before the store is consulted, so they can work even while it holds
  // no roles.
  if (user.InGroup("system:masters")) return std::nullopt;
  // The path alone does not settle the verb: GET on a collection is a list, but with watch=true it
  // is a watch, which RBAC grants separately. The selected name lets a role limited to certain
  // object names cover such requests too.
  auto watch = BoolParam(req, "watch");
  std::string selected = SelectedName(req);
  RequestInfo info = ParseRequestInfo({.method = req.method,
                                       .path = req.path,
                                       .watch = watch.value_or(false),
                                       .selected_name = selected});
  if (apiserver::Authorize(*store_, user, info).allowed) return std::nullopt;
  return Forbidden(user, info);
}

void Server::Impl::CreateToken(const Route& r, const httplib::Request& req,
                               httplib::Response& res) {
  static const Kind token_kind{
      "authentication.k8s.io", "v1", "TokenRequest", "tokenrequests", "", true, false};
  auto parsed = AccessBody<access::TokenRequest>(req, token_kind.kind);
  if (!parsed) return ReplyError(res, parsed.error());
  json body = std::move(*parsed);
  if (auto err = CheckTypeMeta(token_kind, body)) return ReplyError(res, *err);
  json spec = body.value("spec", json::object());
  // The default above replaces only a missing key; an explicit null gets through and is replaced
  // here.
  if (!spec.is_object()) spec = json::object();
  json audiences = spec.value("audiences", json::array());
  // Authenticate accepts only tokens that carry kTokenAudience, so a request naming just other
  // audiences gets a token this server itself refuses.
  if (!audiences.is_array() || audiences.empty()) audiences = json::array({kTokenAudience});
  json seconds = spec.value("expirationSeconds", json(3600));
  if (!seconds.is_number_integer()) {
    return ReplyError(res, BadRequest("spec.expirationSeconds must be an integer"));
  }
  int64_t expiration = seconds.get<int64_t>();
  // Both bounds are inclusive: 600 and 4294967296 pass, 599 and 4294967297 do not.
  if (expiration < kMinTokenSeconds || expiration > kMaxTokenSeconds) {
    std::string detail = expiration < kMinTokenSeconds
                             ? "may not specify a duration less than 10 minutes"
                             : "may not specify a duration larger than 2^32 seconds";
    return ReplyError(res, Invalid(token_kind, r.name,
                                   {{FieldError::Type::Invalid, "spec.expirationSeconds",
                                     std::to_string(expiration), detail, false}}));
  }
  // Looked up after the request is validated, so a bad lifetime is reported even for an account
  // that does not exist. The account's uid goes into the claims for Authenticate to compare.
  ObjectPtr account = store_->Get(ServiceAccounts(), r.ns, r.name);
  if (!account) return ReplyError(res, NotFound(ServiceAccounts(), r.name));
  TokenClaims claims{.ns = r.ns,
                     .name = r.name,
                     .uid = account->object["metadata"].value("uid", ""),
                     .audiences = audiences.get<std::vector<std::string>>(),
                     .issued_at = std::time(nullptr),
                     .expires = std::time(nullptr) + expiration};
  // The answer shows the spec as granted, with the defaults filled in, so a client that left out
  // the lifetime sees 3600.
  spec["audiences"] = audiences;
  spec["expirationSeconds"] = expiration;
  if (!spec.contains("boundObjectRef")) spec["boundObjectRef"] = nullptr;
  json answer = {
      {"kind", "TokenRequest"},
      {"apiVersion", "authentication.k8s.io/v1"},
      {"metadata", {{"name", r.name}, {"namespace", r.ns}, {"creationTimestamp", NowRFC3339()}}},
      {"spec", spec},
      {"status",
       {{"token", tokens_->Issue(claims)}, {"expirationTimestamp", RFC3339(claims.expires)}}}};
  Reply(res, 201, answer.dump());
}

// Answers a question about r.user; the body supplies only the question, never the subject. Nothing
// is stored, although the reply is 201 as for a created object.
void Server::Impl::Review(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  // The last branch takes every remaining kind as an access review, here and in the chain below,
  // so a new kind needs a branch in both.
  ApiResult<json> parsed = kind.kind == "SelfSubjectReview"
                               ? AccessBody<access::SelfSubjectReview>(req, kind.kind)
                           : kind.kind == "SelfSubjectRulesReview"
                               ? AccessBody<access::SelfSubjectRulesReview>(req, kind.kind)
                               : AccessBody<access::SelfSubjectAccessReview>(req, kind.kind);
  if (!parsed) return ReplyError(res, parsed.error());
  json body = std::move(*parsed);
  if (auto err = CheckTypeMeta(kind, body)) return ReplyError(res, *err);
  json spec = body.value("spec", json::object());
  if (!spec.is_object()) spec = json::object();
  json status;
  if (kind.kind == "SelfSubjectReview") {
    status = {{"userInfo", {{"username", r.user.name}, {"groups", r.user.groups}}}};
    if (!r.user.uid.empty()) status["userInfo"]["uid"] = r.user.uid;
  } else if (kind.kind == "SelfSubjectRulesReview") {
    status = RulesFor(*store_, r.user, spec.value("namespace", ""));
    // Set after RulesFor because its result replaces the whole status. The flag tells the client
    // that the list of rules is complete.
    status["incomplete"] = false;
  } else {
    // Both pointers refer into spec, so spec must stay unchanged while they are in use.
    const json* resource =
        spec.contains("resourceAttributes") ? &spec["resourceAttributes"] : nullptr;
    const json* path =
        spec.contains("nonResourceAttributes") ? &spec["nonResourceAttributes"] : nullptr;
    // The two null tests are equal when both attributes are missing or both are present, and
    // either case is rejected. Only with exactly one set is it dereferenced; an explicit null
    // counts as present and fails the object test.
    if ((resource == nullptr) == (path == nullptr) || !(resource ? resource : path)->is_object()) {
      return ReplyError(res, Invalid(kind, "",
                                     {{FieldError::Type::Invalid, "spec.resourceAttributes", "null",
                                       "exactly one of nonResourceAttributes or resourceAttributes "
                                       "must be specified"}}));
    }
    RequestInfo asked;
    if (resource != nullptr) {
      // Fields left out become empty strings, so a partial question still reaches the authorizer.
      asked = {.resource_request = true,
               .verb = resource->value("verb", ""),
               .api_group = resource->value("group", ""),
               .api_version = resource->value("version", ""),
               .ns = resource->value("namespace", ""),
               .resource = resource->value("resource", ""),
               .subresource = resource->value("subresource", ""),
               .name = resource->value("name", "")};
    } else {
      asked = {.path = path->value("path", ""), .verb = path->value("verb", "")};
    }
    // The namespace's function is used because the question stands in the body; the member would
    // judge the URL of the review request itself.
    Decision decision = apiserver::Authorize(*store_, r.user, asked);
    status = {{"allowed", decision.allowed}};
    if (!decision.reason.empty()) status["reason"] = decision.reason;
  }
  json answer = {{"kind", kind.kind},
                 {"apiVersion", kind.APIVersion()},
                 {"metadata", {{"creationTimestamp", nullptr}}},
                 {"spec", spec},
                 {"status", status}};
  Reply(res, 201, answer.dump());
}

}  // namespace jw::apiserver
