// The emulator's request handling, shared by the files that each serve one concern:
// server.cpp (start, stop and the public face), routing.cpp (routing and authentication),
// discovery.cpp (discovery and OpenAPI), control.cpp (the /emulator/ endpoints),
// faults.cpp (fault rules), objects.cpp (reads and writes), table.cpp (the Table form
// kubectl asks for) and watch.cpp (watch streams).
#pragma once

#include <fmt/format.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
  bool Authorized(const httplib::Request& req) const;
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
  static std::optional<ApiError> CheckSchema(const SchemaPtr& schema, const Kind& kind,
                                             nlohmann::json& object, std::string_view name);
  void ServeEmulator(const httplib::Request& req, httplib::Response& res, std::string_view what);
  std::optional<ApiResult<Route>> Resolve(const httplib::Request& req,
                                          const std::vector<std::string_view>& parts);
  // Lists of core v1 Events from the stored events.k8s.io ones (core_events.cpp);
  // false when the path is not theirs.
  bool ServeCoreEvents(const httplib::Request& req, const std::vector<std::string_view>& parts,
                       httplib::Response& res);

  void Get(const Route& r, const httplib::Request& req, httplib::Response& res);
  void List(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Watch(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Create(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Update(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Patch(const Route& r, const httplib::Request& req, httplib::Response& res);
  void Delete(const Route& r, const httplib::Request& req, httplib::Response& res);
  void DeleteCollection(const Route& r, const httplib::Request& req, httplib::Response& res);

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
