// The emulator's request handling, shared by the files that each serve one concern:
// server.cpp (start, stop and the public face), routing.cpp (routing and authentication),
// discovery.cpp (discovery and OpenAPI), control.cpp (the /emulator/ endpoints),
// faults.cpp (fault rules), objects.cpp (reads and writes), apply.cpp (server-side
// apply), table.cpp (the Table form kubectl asks for) and watch.cpp (watch streams).
#pragma once

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/apiserver/authn.h"
#include "tools/apiserver/request_info.h"
#include "tools/apiserver/schema.h"
#include "tools/apiserver/server.h"

namespace jw::apiserver {

using Clock = std::chrono::steady_clock;

enum Verb {
  kGet,
  kList,
  kWatch,
  kCreate,
  kUpdate,
  kPatch,
  kDelete,
  kDeleteCollection,
  kGetStatus,
  kUpdateStatus,
  kPatchStatus,
  kDiscovery,
  kOther,
  kVerbCount
};
inline constexpr std::string_view kVerbNames[kVerbCount] = {
    "get",        "list",          "watch",        "create",
    "update",     "patch",         "delete",       "deletecollection",
    "get/status", "update/status", "patch/status", "discovery",
    "other"};

struct Route {
  const Kind* kind = nullptr;
  std::string ns;
  std::string name;
  std::string subresource;
  Verb verb = kOther;
  UserInfo user;  // who asks
};

// How watch events and list answers are shaped for the client.
enum class Shape { Object, Table, Protobuf };

// The label and field selectors of a request.
struct Selection {
  LabelSelector labels;
  FieldSelector fields;
  bool Matches(const StoredObject& o) const {
    return labels.Matches(o.labels) && fields.Matches(o.ns, o.name);
  }
  bool Empty() const { return labels.Empty() && fields.Empty(); }
};

// Request parsing shared by the handlers (routing.cpp).
std::optional<int64_t> ParseInt(std::string_view s);
// A boolean query parameter in the forms the API server accepts ("1", "t", "T", "TRUE",
// "true", "True" and "0", "f", "F", "FALSE", "false", "False"); false when absent.
ApiResult<bool> BoolParam(const httplib::Request& req, const std::string& name);
Shape ShapeOf(const httplib::Request& req);
// The answer's form for the Accept header and the kind: the first accepted
// media type the kind is served in (the protobuf form only for kinds that
// have one); 406 when the request accepts only forms the kind lacks.
ApiResult<Shape> NegotiateShape(const httplib::Request& req, const Kind& kind);
ApiResult<Selection> ParseSelection(const httplib::Request& req);

// What a write does with fields its kind's schema does not know, and the warnings it
// collected for the answer's Warning headers.
struct FieldValidation {
  enum Mode { Ignore, Warn, Strict };
  Mode mode = Ignore;
  std::vector<std::string> warnings;
};
ApiResult<FieldValidation> FieldValidationOf(const httplib::Request& req);
// The collected warnings as Warning headers ("299 - \"unknown field \\\"spec.x\\\"\"").
void AddWarnings(httplib::Response& res, const FieldValidation& validation);

// Shared by the handlers of objects (objects.cpp) and of the other requests.
std::string RFC3339(std::time_t time);
std::string NowRFC3339();
// A request body as JSON (from the protobuf form for the kinds that have one).
ApiResult<nlohmann::json> ParseBody(const httplib::Request& req, const Kind& kind);
// The body's apiVersion and kind must name the resource of the URL.
std::optional<ApiError> CheckTypeMeta(std::string_view api_version, std::string_view kind,
                                      const nlohmann::json& body);
std::optional<ApiError> CheckTypeMeta(const Kind& kind, const nlohmann::json& body);
std::string NewUID();
// Whether the object of this metadata is being deleted (has a deletionTimestamp).
bool IsDeleting(const nlohmann::json& meta);
// A namespace as created (namespaces.cpp): its name label, the "kubernetes" finalizer
// of its spec and phase Active; the label again on every update.
void PrepareNamespace(nlohmann::json& body);
// A new CustomResourceDefinition as the server stores it: accepted and Established at once
// (the names of the emulator's kinds are always free), with the finalizer that deletes
// its objects before it goes.
void PrepareDefinition(nlohmann::json& body);
// The texts of the service group's definitions (deploy/crds), embedded at build time.
std::span<const std::string_view> BuiltInDefinitions();
void KeepNamespaceLabel(nlohmann::json& body);

class Server::Impl {
 public:
  explicit Impl(Options options) : options_(std::move(options)) {}
  ~Impl() { Stop(); }

  Result<void> Init();
  void Stop();

  Options options_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<const TlsIdentity> identity_;
  std::string token_;
  std::optional<TokenIssuer> tokens_;  // service-account tokens
  int port_ = 0;
  std::unique_ptr<httplib::Server> http_;
  std::jthread listener_;
  std::future<void> listener_done_;
  std::atomic<bool> stopping_{false};
  std::once_flag stopped_;
  Faults faults_;
  std::atomic<uint64_t> counts_[kVerbCount] = {};
  std::atomic<uint64_t> total_{0}, failed_{0}, injected_{0};

  std::string URL() const {
    return fmt::format("{}://{}:{}", options_.tls ? "https" : "http",
                       options_.address == "0.0.0.0" ? "127.0.0.1" : options_.address, port_);
  }
  RequestCounts Counts() const;
  void ResetCounts();

 private:
  void Handle(const httplib::Request& req, httplib::Response& res);
  void HandleInner(const httplib::Request& req, httplib::Response& res);
  // The user the request authenticates as (access.cpp); nullopt answers 401.
  std::optional<UserInfo> Authenticate(const httplib::Request& req) const;
  // The user a permitted Impersonate-User header names, or `user` without one.
  ApiResult<UserInfo> Impersonate(const httplib::Request& req, UserInfo user) const;
  // Authorization of the request as its URL describes it: the 403 when refused.
  std::optional<ApiError> Authorize(const httplib::Request& req, const UserInfo& user) const;
  void Reply(httplib::Response& res, int code, std::string body);
  void ReplyError(httplib::Response& res, const ApiError& err);
  bool ServeDiscovery(const std::vector<std::string_view>& parts, httplib::Response& res);
  nlohmann::json OpenAPIDocument(const std::string& group, const std::string& version) const;
  // The structural schema of a kind from its stored CustomResourceDefinition, or null.
  // Takes the store's read lock: never call it inside a Commit.
  SchemaPtr StoredSchema(const Kind& kind) const;
  // Prunes `object` and checks it against its kind's schema (none: nothing
  // to do), as a real server does for custom resources; the 422 answer when
  // it fails.
  // Unknown fields are pruned silently (Ignore), with a warning each (Warn: the default)
  // or refuse the request (Strict), as the request's fieldValidation asks.
  static std::optional<ApiError> CheckSchema(const SchemaPtr& schema, const Kind& kind,
                                             nlohmann::json& object, std::string_view name,
                                             FieldValidation* validation = nullptr);
  void ServeEmulator(const httplib::Request& req, httplib::Response& res, std::string_view what);
  std::optional<ApiResult<Route>> Resolve(const httplib::Request& req,
                                          const std::vector<std::string_view>& parts);
  // Lists of core v1 Events from the stored events.k8s.io ones (core_events.cpp);
  // false when the path is not theirs.
  bool ServeCoreEvents(const httplib::Request& req, const std::vector<std::string_view>& parts,
                       httplib::Response& res);

  void Get(const Route& r, const httplib::Request& req, httplib::Response& res);
  void List(const Route& r, const httplib::Request& req, httplib::Response& res);
  // The version a list shows (lists.cpp): nullopt for the latest, or the exact one asked
  // for; waits a moment for a version still to come.
  ApiResult<std::optional<int64_t>> ListVersion(const httplib::Request& req) const;
  void Watch(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Create(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Update(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Patch(const Route& r, const httplib::Request& req, httplib::Response& res);
  // Server-side apply, a PATCH in kApplyPatchType (apply.cpp).
  void Apply(const Route& r, const httplib::Request& req, httplib::Response& res);
  // The object a create stores (resource version aside) from a request's body: checked
  // metadata in a namespace that takes it, the server's fields, pruned by the schema.
  ApiResult<nlohmann::json> PrepareCreate(const Route& r, nlohmann::json body,
                                          FieldValidation& validation) const;
  void Delete(const Route& r, const httplib::Request& req, httplib::Response& res);
  void DeleteCollection(const Route& r, const httplib::Request& req, httplib::Response& res);
  // TokenRequest for a service account (access.cpp).
  void CreateToken(const Route& r, const httplib::Request& req, httplib::Response& res);
  // The reviews of create_only kinds: what the caller may do, and who it is (access.cpp).
  void Review(const Route& r, const httplib::Request& req, httplib::Response& res);

  // Namespaces (namespaces.cpp): those of a fresh cluster; whether one takes new objects;
  // the start of a namespace's deletion; and the work a write makes due in a namespace
  // being deleted (deleting what it holds, then the namespace itself).
  Result<void> SeedNamespaces();
  // Definitions (crds.cpp): the service group's, applied at start unless the cluster starts
  // bare; whether a kind is served (its definition stored and Established, or no
  // definition needed); whether new objects of it are taken (not while its definition is
  // being deleted); and the deletion of a definition's objects that its deletion makes due.
  Result<void> InstallBuiltInDefinitions();
  // The stored definition of a kind of the service group; null for the other kinds.
  ObjectPtr Definition(const Kind& kind) const;
  bool Served(const Kind& kind) const;
  std::optional<ApiError> CheckDefinitionTakes(const Kind& kind) const;
  void AfterDefinitionWrite(const Kind& kind, std::string_view name);
  void CleanUpDefinition(const Kind& kind);
  std::optional<ApiError> CheckNamespaceTakes(const Kind& kind, std::string_view name,
                                              std::string_view ns) const;
  static Mutation StartNamespaceDeletion(const ObjectPtr& current, int64_t next_rv);
  void AfterWrite(const Kind& kind, std::string_view ns, std::string_view name);
  // Deletes every object of `kind` in `ns` (every namespace when empty) as a delete
  // request would; true when none is left (objects with finalizers stay, marked).
  bool DeleteEverything(const Kind& kind, std::string_view ns);

  ApiResult<Mutation> DecideDelete(const Kind& kind, const ObjectPtr& current, int64_t next_rv,
                                   const nlohmann::json& options);
  // The handler of a resolved request, behind the fault rules.
  void Dispatch(const Route& route, const httplib::Request& req, httplib::Response& res);
  // An answer in the protobuf form, or the error that kept it from being one.
  void ReplyProtobuf(httplib::Response& res, int code, ApiResult<std::string> body);
  void ReplyObject(httplib::Response& res, int code, const Kind& kind, const ObjectPtr& object,
                   Shape shape);
  // The additionalPrinterColumns of the kind's version in its applied
  // CustomResourceDefinition (empty without one).
  nlohmann::json PrinterColumns(const Kind& kind) const;
  std::string TableText(const Kind& kind, const std::vector<ObjectPtr>& items, int64_t rv,
                        const std::string& continue_token) const;
};

}  // namespace jw::apiserver
