// Reads and writes of objects: get, list (with selectors and pages), create, update,
// patch, delete and delete-collection, with the API's rules for metadata, resource
// versions, generations and finalizers.
#include <fmt/ranges.h>

#include <ctime>
#include <random>

#include "kube/runtime/protobuf.h"
#include "tools/apiserver/managed_fields.h"
#include "tools/apiserver/protobuf.h"
#include "tools/apiserver/schema.h"
#include "tools/apiserver/server_impl.h"
#include "tools/apiserver/validation.h"
#include "tools/apiserver/writes.h"
#include "utils/encoding/base64.h"

namespace jw::apiserver {

using nlohmann::json;

// Formats a time in UTC with whole seconds, which is what the literal Z promises: 0 becomes
// 1970-01-01T00:00:00Z. gmtime_r fills the caller's own struct, so request threads do not share a
// buffer.
std::string RFC3339(std::time_t time) {
  std::tm tm{};
  gmtime_r(&time, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string NowRFC3339() {
  return RFC3339(std::time(nullptr));
}

namespace {

// One generator per thread, seeded when the thread first asks, so that concurrent requests need no
// lock around its state.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

}  // namespace

// Makes a random version 4 UUID from two 64-bit words: the first gives the groups of 8, 4 and 4
// digits, the second those of 4 and 12. The masks clear the version and variant bits before the
// fixed values are set.
std::string NewUID() {
  uint64_t a = Rng()(), b = Rng()();
  a = (a & 0xffffffffffff0fffULL) | 0x0000000000004000ULL;  // version 4
  b = (b & 0x3fffffffffffffffULL) | 0x8000000000000000ULL;  // variant 10
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xffff,
                     b >> 48, b & 0xffffffffffffULL);
}

namespace {

// Draws five characters from an alphabet of 27, about 14 million endings. Nothing here looks for a
// clash: if the name is taken, the create is refused with AlreadyExists.
std::string RandomSuffix() {
  static constexpr std::string_view kAlphabet = "bcdfghjklmnpqrstvwxz2456789";
  std::string out;
  for (int i = 0; i < 5; ++i) out += kAlphabet[Rng()() % kAlphabet.size()];
  return out;
}

// Fields of metadata that clients may set; the server owns the rest.
constexpr std::string_view kClientMeta[] = {
    "name", "generateName", "namespace", "labels", "annotations", "finalizers", "ownerReferences"};
// PrepareUpdate copies these from the stored object or erases them, so a client can neither set
// them nor, by leaving out deletionTimestamp, call a deletion back.
constexpr std::string_view kServerMeta[] = {"uid", "creationTimestamp", "generation",
                                            "deletionTimestamp", "deletionGracePeriodSeconds"};

// A missing list, a null and an empty list all mean that nothing holds the object.
bool HasFinalizers(const json& meta) {
  auto it = meta.find("finalizers");
  return it != meta.end() && it->is_array() && !it->empty();
}

// Whether the objects differ outside metadata (and status, where status is a subresource):
// only such changes count as a new generation.
bool GenerationChanged(const Kind& kind, const json& a, const json& b) {
  auto counts = [&](const std::string& key) {
    return key != "metadata" && !(kind.has_status && key == "status");
  };
  // Finding every counted member of a equal in b does not show that b has no more of them, so the
  // numbers are compared too. With a = {spec} and b = {spec, data}, 1 member was compared and b
  // has 2, so the generation changes.
  size_t compared = 0;
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (!counts(it.key())) continue;
    auto other = b.find(it.key());
    if (other == b.end() || *other != it.value()) return true;
    ++compared;
  }
  size_t in_b = 0;
  for (auto it = b.begin(); it != b.end(); ++it) in_b += counts(it.key()) ? 1 : 0;
  return in_b != compared;
}

// The dryRun values of the query (and of DeleteOptions): "All" or nothing.
ApiResult<bool> DryRunOf(const std::vector<std::string>& values) {
  // One unsupported value refuses the request, and the message then lists all the values given,
  // the good ones included.
  for (const std::string& v : values) {
    if (v != "All") {
      std::string listed;
      for (const std::string& each : values) listed += (listed.empty() ? "" : ", ") + Quote(each);
      return std::unexpected(BadRequest(fmt::format(
          "dryRun: Unsupported value: []string{{{}}}: supported values: \"All\"", listed)));
    }
  }
  // Every value left is "All", so having one at all means a dry run and an empty list means a real
  // write.
  return !values.empty();
}

// Custom resources (and their definitions) are never updated unconditionally: a PUT
// must name the version it replaces. Built-in kinds take an update without one.
bool NeedsResourceVersion(const Kind& kind) {
  return kind.group == kServiceGroup || kind.plural == "customresourcedefinitions";
}

}  // namespace

// The parameter may be repeated in the query; all its values are gathered, so that a bad second
// one is not overlooked.
ApiResult<bool> DryRun(const httplib::Request& req) {
  std::vector<std::string> values;
  for (size_t i = 0, n = req.get_param_value_count("dryRun"); i < n; ++i) {
    values.push_back(req.get_param_value("dryRun", i));
  }
  return DryRunOf(values);
}

ApiResult<json> ParseBody(const httplib::Request& req, const Kind& kind) {
  // Typed Go clients (kubectl create namespace) send built-in kinds in the protobuf form;
  // it becomes JSON here, so every check below applies to it alike. Kinds without that
  // form get the server's answer for media types it cannot decode.
  if (kube::runtime::IsProtobufMediaType(req.get_header_value("Content-Type"))) {
    return ProtobufToJson(kind, req.body);
  }
  const std::string& body = req.body;
  // Parsing without exceptions: malformed text comes back as a discarded value, which is tested
  // next.
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected(BadRequest("the request body is not valid JSON"));
  }
  if (!parsed.is_object())
    return std::unexpected(BadRequest("the request body must be a JSON object"));
  return parsed;
}

// Checks that a body names the expected kind and version. Types are tested before values are read,
// since reading a number as a string would throw. The order decides which error a client sees: a
// missing kind, a missing version, a wrong version, a wrong kind, then unusable metadata.
std::optional<ApiError> CheckTypeMeta(std::string_view api_version_want, std::string_view kind_want,
                                      const json& body) {
  auto api_version = body.find("apiVersion");
  auto k = body.find("kind");
  if (k == body.end() || !k->is_string() || k->get<std::string>().empty()) {
    return BadRequest(fmt::format("Object 'Kind' is missing in '{}'", body.dump()));
  }
  if (api_version == body.end() || !api_version->is_string() ||
      api_version->get<std::string>().empty()) {
    return BadRequest(fmt::format("Object 'apiVersion' is missing in '{}'", body.dump()));
  }
  if (*api_version != api_version_want) {
    return BadRequest(
        fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                    api_version->get<std::string>(), api_version_want));
  }
  if (*k != kind_want) {
    return BadRequest(fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                  k->get<std::string>(), kind_want));
  }
  // Null metadata passes as if it were absent; PrepareUpdate turns it into an empty object.
  if (auto meta = body.find("metadata");
      meta != body.end() && !meta->is_object() && !meta->is_null()) {
    return BadRequest("metadata must be an object");
  }
  return std::nullopt;
}

std::optional<ApiError> CheckTypeMeta(const Kind& kind, const json& body) {
  return CheckTypeMeta(kind.APIVersion(), kind.kind, body);
}

// Builds the full object that an update or patch would store, or the error that refuses it. It
// runs inside the store's commit, so old is the version being replaced. The result still carries
// the old resourceVersion: Decide can then see that nothing changed by plain comparison, and
// Settle sets the new version.
ApiResult<json> PrepareUpdate(const Kind& kind, const StoredObject& old, json body, bool status,
                              std::string_view url_ns, std::string_view url_name) {
  if (auto err = CheckTypeMeta(kind, body)) return std::unexpected(*err);
  // Indexing adds a null member when metadata is missing, so the next line covers an absent and a
  // null one alike.
  json& meta = body["metadata"];
  if (meta.is_null()) meta = json::object();
  std::string name = meta.value("name", "");
  // A body without a name fails here too, as an empty string differs from the name on the URL. A
  // patched object has its name from the stored one.
  if (name != url_name) {
    return std::unexpected(BadRequest(fmt::format(
        "the name of the object ({}) does not match the name on the URL ({})", name, url_name)));
  }
  std::string ns = meta.value("namespace", "");
  // An empty namespace is accepted, because the one on the URL is filled in further down.
  if (kind.namespaced && !ns.empty() && ns != url_ns) {
    return std::unexpected(BadRequest(
        "the namespace of the provided object does not match the namespace sent on the request"));
  }
  auto rv = meta.find("resourceVersion");
  // Null and the empty string count as no version. A patch starts from the stored object and so
  // carries the current version unless the patch itself changes it, which is why a patch that
  // names none passes both checks below.
  bool has_rv = rv != meta.end() && !rv->is_null() && *rv != "";
  if (!has_rv && NeedsResourceVersion(kind)) {
    return std::unexpected(Invalid(kind, url_name,
                                   {{FieldError::Type::Invalid, "metadata.resourceVersion", "0x0",
                                     "must be specified for an update", false}}));
  }
  // The version is an exact string match: with 41 stored, "40" and the number 41 are both
  // conflicts.
  if (has_rv && *rv != std::to_string(old.resource_version)) {
    return std::unexpected(Conflict(kind, url_name));
  }
  const json& old_meta = old.object["metadata"];
  // An absent or empty uid is let through, since the stored one is copied in later. A different
  // one means the client has another object of the same name in mind.
  if (auto uid = meta.find("uid");
      uid != meta.end() && uid->is_string() && *uid != "" && *uid != old_meta.value("uid", "")) {
    return std::unexpected(Invalid(kind, url_name,
                                   {{FieldError::Type::Invalid, "metadata.uid",
                                     uid->get<std::string>(), "field is immutable"}}));
  }
  json next;
  // A status write starts from the stored object and takes the status alone, so changes to spec or
  // metadata in the body are dropped without an error. A body without a status removes the stored
  // one.
  if (status) {
    next = old.object;
    if (auto s = body.find("status"); s != body.end()) {
      next["status"] = *s;
    } else {
      next.erase("status");
    }
    return next;
  }
  next = std::move(body);
  // The opposite rule for a write to the object itself: whatever status the body holds gives way
  // to the stored one.
  if (kind.has_status) {
    if (auto s = old.object.find("status"); s != old.object.end()) {
      next["status"] = *s;
    } else {
      next.erase("status");
    }
  }
  json& m = next["metadata"];
  for (std::string_view key : kServerMeta) {
    if (auto o = old_meta.find(key); o != old_meta.end()) {
      m[key] = *o;
    } else {
      m.erase(key);
    }
  }
  // Who wrote what is the server's record; an update leaves it to the server.
  if (auto kept = old_meta.find("managedFields"); kept != old_meta.end()) {
    m["managedFields"] = *kept;
  } else {
    m.erase("managedFields");
  }
  m.erase("selfLink");
  if (kind.namespaced) {
    m["namespace"] = url_ns;
  } else {
    m.erase("namespace");
  }
  // Needed so that a request that changes nothing equals the stored object; with the client's
  // value, or none, it would look like a change.
  m["resourceVersion"] = old_meta["resourceVersion"];
  // Runs after the server's members are back in place, so it judges the metadata that would be
  // stored and not what was sent.
  std::vector<FieldError> errs = ValidateObjectMeta(m);
  if (IsDeleting(old_meta)) {
    std::vector<std::string> added;
    // Finalizers of an object being deleted may be removed or reordered, but not added. With
    // ["a","b"] stored, ["b"] passes and ["b","c"] is refused for "c".
    json old_f = old_meta.value("finalizers", json::array());
    for (const json& f : m.value("finalizers", json::array())) {
      if (std::find(old_f.begin(), old_f.end(), f) == old_f.end()) added.push_back(f.dump());
    }
    if (!added.empty()) {
      errs.push_back({FieldError::Type::Forbidden, "metadata.finalizers", "",
                      fmt::format("no new finalizers can be added if the object is being deleted, "
                                  "found new finalizers []string{{{}}}",
                                  fmt::join(added, ", "))});
    }
  }
  if (!errs.empty()) return std::unexpected(Invalid(kind, url_name, errs));
  // Comes last because the client's labels have replaced the stored ones by now.
  if (kind.plural == "namespaces") KeepNamespaceLabel(next);
  return next;
}

// Turns a finished object into the store's decision. An equal object is kept, so it uses up no
// version. Otherwise it gets the new version and, if something outside metadata and a separate
// status differs, the next generation. A deleted object whose last finalizer this write took away
// is removed instead of stored.
Mutation Settle(const Kind& kind, const StoredObject& old, json next, int64_t next_rv) {
  if (next == old.object) return {Mutation::Action::Keep, nullptr};
  json& meta = next["metadata"];
  if (GenerationChanged(kind, next, old.object)) {
    // A stored generation of 3 becomes 4; an object without one counts as 0 and gets 1.
    meta["generation"] = old.object["metadata"].value("generation", int64_t{0}) + 1;
  }
  meta["resourceVersion"] = std::to_string(next_rv);
  bool remove = IsDeleting(meta) && !HasFinalizers(meta);
  // A removal is handed the final object as well, with the version of this write in it.
  return {remove ? Mutation::Action::Remove : Mutation::Action::Put, MakeStored(std::move(next))};
}

namespace {

// The writer of a request, for metadata.managedFields.
struct Writer {
  std::string manager;
  bool status = false;  // through the status subresource
};

Writer WriterOf(const httplib::Request& req, bool status) {
  return {FieldManagerOf(req.get_param_value("fieldManager"), req.get_header_value("User-Agent")),
          status};
}

// Turns a prepared object (pruned by its schema) into the write decision, with the
// writer's fields recorded when it changes anything.
Mutation Decide(const Kind& kind, const StoredObject& old, json next, int64_t next_rv,
                const Writer& writer) {
  // Asked before RecordWrite so that an unchanged object never gets as far as the ownership
  // record. A change outside the tracked fields, such as generateName, goes on and is stored,
  // though no entry records it.
  if (next == old.object) return {Mutation::Action::Keep, nullptr};
  RecordWrite(next, &old.object, writer.manager, kind.APIVersion(), writer.status, kind.has_status,
              NowRFC3339());
  return Settle(kind, old, std::move(next), next_rv);
}

}  // namespace

// A null timestamp counts as none, so an object that merely has the member is not taken for one on
// its way out.
bool IsDeleting(const json& meta) {
  auto it = meta.find("deletionTimestamp");
  return it != meta.end() && !it->is_null();
}

// Gives null when the kind has no stored definition or its version has no schema; CheckSchema then
// lets the object through unchecked.
SchemaPtr Server::Impl::StoredSchema(const Kind& kind) const {
  ObjectPtr crd = Definition(kind);
  if (!crd) return nullptr;
  const json* schema = SchemaOf(crd->object, kind.version);
  // Shares the stored definition, which never changes, instead of copying it.
  return schema ? SchemaPtr(crd, schema) : nullptr;
}

// Reads how to treat fields the schema does not know. Leaving the parameter out, or empty, means
// Warn, and the spelling must match exactly: "strict" is refused.
ApiResult<FieldValidation> FieldValidationOf(const httplib::Request& req) {
  std::string value =
      req.has_param("fieldValidation") ? req.get_param_value("fieldValidation") : "";
  if (value == "Ignore") return FieldValidation{FieldValidation::Ignore, {}};
  if (value == "Warn" || value.empty()) return FieldValidation{FieldValidation::Warn, {}};
  if (value == "Strict") return FieldValidation{FieldValidation::Strict, {}};
  return std::unexpected(BadRequest(
      fmt::format("fieldValidation: Unsupported value: {}: supported values: \"Ignore\", "
                  "\"Strict\", \"Warn\"",
                  Quote(value))));
}

// Adds one Warning header per message; cpp-httplib keeps repeated headers side by side, so a later
// one does not replace the first. The write handlers call this once the commit has succeeded, so
// refused requests carry no warnings.
void AddWarnings(httplib::Response& res, const FieldValidation& validation) {
  for (const std::string& w : validation.warnings) {
    res.set_header("Warning", fmt::format("299 - {}", Quote(w)));
  }
}

// Applies the schema to the object in place and collects the paths it dropped. Schema errors come
// first and refuse the object in any mode; dropped fields matter after that, as an error under
// Strict and as warnings under Warn.
std::optional<ApiError> Server::Impl::CheckSchema(const SchemaPtr& schema, const Kind& kind,
                                                  json& object, std::string_view name,
                                                  FieldValidation* validation) {
  if (!schema) return std::nullopt;
  std::vector<std::string> pruned;
  std::vector<FieldError> errs = ApplySchema(*schema, object, &pruned);
  if (!errs.empty()) return Invalid(kind, name, errs);
  // The fields are gone from the object by this point: Ignore, or a caller that passes no
  // validation, just hears nothing about them.
  if (pruned.empty() || !validation || validation->mode == FieldValidation::Ignore) {
    return std::nullopt;
  }
  std::vector<std::string> unknown;
  for (const std::string& path : pruned)
    unknown.push_back(fmt::format("unknown field {}", Quote(path)));
  if (validation->mode == FieldValidation::Strict) {
    return BadRequest(
        fmt::format("{} in version {} cannot be handled as a {}: strict decoding error: {}",
                    kind.kind, Quote(kind.version), kind.kind, fmt::join(unknown, ", ")));
  }
  validation->warnings = std::move(unknown);
  return std::nullopt;
}

// Answers with one object in the form the client negotiated. The object must not be null. JSON is
// sent from the text kept with the stored object, so it is not serialized again for each reply.
void Server::Impl::ReplyObject(httplib::Response& res, int code, const Kind& kind,
                               const ObjectPtr& object, Shape shape) {
  if (shape == Shape::Table) {
    return Reply(res, code, TableText(kind, {object}, object->resource_version, ""));
  }
  if (shape == Shape::Protobuf)
    return ReplyProtobuf(res, code, ObjectToProtobuf(kind, object->object));
  Reply(res, code, object->text);
}

void Server::Impl::ReplyProtobuf(httplib::Response& res, int code, ApiResult<std::string> body) {
  // The conversion can fail for an object, so its error is turned into the reply here and callers
  // need not check.
  if (!body) return ReplyError(res, body.error());
  res.status = code;
  res.set_content(std::move(*body), std::string(kube::runtime::kProtobufContentType));
}

void Server::Impl::Get(const Route& r, const httplib::Request& req, httplib::Response& res) {
  // Settled before the lookup: a client that accepts none of the forms gets that error whether or
  // not the object exists.
  auto shape = NegotiateShape(req, *r.kind);
  if (!shape) return ReplyError(res, shape.error());
  ObjectPtr object = store_->Get(*r.kind, r.ns, r.name);
  if (!object) return ReplyError(res, NotFound(*r.kind, r.name));
  ReplyObject(res, 200, *r.kind, object, *shape);
}

// Does all of a create that needs no resource version, before the store is asked to commit:
// metadata is rebuilt, the namespace and definition are asked whether they take the object, and
// the schema is applied. Create then adds the ownership record and the version.
ApiResult<json> Server::Impl::PrepareCreate(const Route& r, json body,
                                            FieldValidation& validation) const {
  const Kind& kind = *r.kind;
  if (auto err = CheckTypeMeta(kind, body)) return std::unexpected(*err);
  json in_meta = body.value("metadata", json::object());
  if (kind.namespaced) {
    std::string ns = in_meta.value("namespace", "");
    if (!ns.empty() && ns != r.ns) {
      return std::unexpected(BadRequest(
          "the namespace of the provided object does not match the namespace sent on the request"));
    }
  }
  json meta = json::object();
  // Metadata is built up from the allowed members instead of cleaned, so a uid, a timestamp or
  // managedFields in the body is dropped, and so are nulls.
  for (std::string_view key : kClientMeta) {
    if (auto it = in_meta.find(key); it != in_meta.end() && !it->is_null()) meta[key] = *it;
  }
  if (kind.namespaced) {
    meta["namespace"] = r.ns;
  } else {
    meta.erase("namespace");
  }
  std::string name = meta.value("name", "");
  // An explicit name wins over generateName. The prefix "job-" could become "job-x7k2m".
  if (name.empty() && meta.contains("generateName") && meta["generateName"].is_string()) {
    std::string prefix = meta["generateName"].get<std::string>();
    if (!prefix.empty()) {
      name = prefix + RandomSuffix();
      meta["name"] = name;
    }
  }
  // Placed after name generation so that a generated name is held to the same rules as a given
  // one.
  std::vector<FieldError> errs = ValidateObjectMeta(meta);
  if (!errs.empty()) return std::unexpected(Invalid(kind, name, errs));
  if (kind.namespaced) {
    if (auto refused = CheckNamespaceTakes(kind, name, r.ns)) return std::unexpected(*refused);
  }
  if (auto refused = CheckDefinitionTakes(kind)) return std::unexpected(*refused);
  if (auto rv = in_meta.find("resourceVersion"); rv != in_meta.end() && rv->is_string()) {
    // A body copied from an existing object, with a version such as "41", is refused. "0" passes,
    // as does text that is no number, and neither is stored.
    if (auto v = ParseInt(rv->get<std::string>()); v && *v != 0) {
      // The storage's own refusal, passed on with no reason of the API's.
      return std::unexpected(
          ApiError{500, "", "resourceVersion should not be set on objects to be created", {}});
    }
  }
  // Set once the checks on metadata have passed, and from the server's side alone, as the members
  // allowed above include none of the three.
  meta["uid"] = NewUID();
  meta["creationTimestamp"] = NowRFC3339();
  meta["generation"] = 1;
  body["metadata"] = std::move(meta);
  // A status served as a subresource is written through that path, so one sent with a create is
  // dropped without an error.
  if (kind.has_status) body.erase("status");
  if (auto err = CheckSchema(StoredSchema(kind), kind, body, name, &validation)) {
    return std::unexpected(*err);
  }
  // The server's own additions follow the schema check and the removal of the status: the Active
  // phase PrepareNamespace sets would otherwise be erased again.
  if (kind.plural == "customresourcedefinitions") {
    PrepareDefinition(body);
  } else if (kind.plural == "namespaces") {
    PrepareNamespace(body);
  }
  return body;
}

// Creates an object. All parameters are checked before the store is touched, and the reply is
// built from what the commit returns, so it shows the generated name and the assigned version.
void Server::Impl::Create(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  auto shape = NegotiateShape(req, kind);
  if (!shape) return ReplyError(res, shape.error());
  auto parsed = ParseBody(req, kind);
  if (!parsed) return ReplyError(res, parsed.error());
  json body = std::move(*parsed);
  auto dry_run = DryRun(req);
  if (!dry_run) return ReplyError(res, dry_run.error());
  auto validation = FieldValidationOf(req);
  if (!validation) return ReplyError(res, validation.error());
  auto prepared = PrepareCreate(r, std::move(body), *validation);
  if (!prepared) return ReplyError(res, prepared.error());
  body = std::move(*prepared);
  const std::string name = body["metadata"].value("name", "");
  // With no earlier object every tracked field counts as changed, so the creator becomes the owner
  // of them all. It needs the body as PrepareCreate leaves it, with defaults and dropped fields
  // settled.
  RecordWrite(body, nullptr, WriterOf(req, false).manager, kind.APIVersion(), false,
              kind.has_status, NowRFC3339());
  auto result = store_->Commit(
      kind, r.ns, name,
      [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
        // Existence is judged inside the commit, so of two creates racing for one name the later
        // finds the object and is refused.
        if (current) return std::unexpected(AlreadyExists(kind, name));
        json object = body;
        object["metadata"]["resourceVersion"] = std::to_string(next_rv);
        return Mutation{Mutation::Action::Put, MakeStored(std::move(object))};
      },
      *dry_run);
  if (!result) return ReplyError(res, result.error());
  AddWarnings(res, *validation);
  ReplyObject(res, 201, kind, *result, *shape);
}

// Replaces an object or its status. Inside the commit the body passes through PrepareUpdate,
// CheckSchema and Decide in that order, since the schema must judge the merged object and
// ownership must be worked out from the pruned one.
void Server::Impl::Update(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  auto shape = NegotiateShape(req, kind);
  if (!shape) return ReplyError(res, shape.error());
  auto parsed = ParseBody(req, kind);
  if (!parsed) return ReplyError(res, parsed.error());
  auto dry_run = DryRun(req);
  if (!dry_run) return ReplyError(res, dry_run.error());
  auto validation = FieldValidationOf(req);
  if (!validation) return ReplyError(res, validation.error());
  bool status = !r.subresource.empty();
  // Looked up before the store's write lock, which the lookup would take again.
  const SchemaPtr schema = StoredSchema(kind);
  const Writer writer = WriterOf(req, status);
  auto result = store_->Commit(
      kind, r.ns, r.name,
      [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
        if (!current) return std::unexpected(NotFound(kind, r.name));
        // The parsed body is moved away here, so this function can do its work once; a second run
        // would find nothing to prepare.
        auto next = PrepareUpdate(kind, *current, std::move(*parsed), status, r.ns, r.name);
        if (!next) return std::unexpected(next.error());
        if (auto err = CheckSchema(schema, kind, *next, r.name, &*validation)) {
          return std::unexpected(*err);
        }
        return Decide(kind, *current, std::move(*next), next_rv, writer);
      },
      *dry_run);
  if (!result) return ReplyError(res, result.error());
  // A dry run stored nothing, so nothing follows from it. After a real write this may finish off a
  // Terminating namespace whose last object has just gone.
  if (!*dry_run) AfterWrite(kind, r.ns, r.name);
  AddWarnings(res, *validation);
  ReplyObject(res, 200, kind, *result, *shape);
}

// Applies a merge patch or a JSON patch to the current object and then treats the outcome as an
// update with that body, so the rules of PrepareUpdate hold for patches too. Server-side apply
// branches off to its own method.
void Server::Impl::Patch(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  auto shape = NegotiateShape(req, kind);
  if (!shape) return ReplyError(res, shape.error());
  std::string type = req.get_header_value("Content-Type");
  // Cuts parameters off the media type: "application/merge-patch+json; charset=utf-8" compares as
  // its first part. Without a semicolon the whole value is kept.
  type = type.substr(0, type.find(';'));
  // Must come before the check on force below, which refuses that parameter for the other patch
  // types.
  if (type == kApplyPatchType) return Apply(r, req, res);
  auto dry_run = DryRun(req);
  if (!dry_run) return ReplyError(res, dry_run.error());
  auto validation = FieldValidationOf(req);
  if (!validation) return ReplyError(res, validation.error());
  bool merge = type == "application/merge-patch+json";
  bool json_patch = type == "application/json-patch+json";
  if (!merge && !json_patch) return ReplyError(res, UnsupportedMediaType());
  if (req.has_param("force")) {
    return ReplyError(res, InvalidPatchOptions({{FieldError::Type::Forbidden, "force", "",
                                                 "may not be specified for non-apply patch"}}));
  }
  json patch = json::parse(req.body, nullptr, false);
  // A merge patch that is not an object would replace the whole target, and a JSON patch is by
  // definition a list of operations, so each type has its own required shape.
  if (patch.is_discarded() || (merge && !patch.is_object()) || (json_patch && !patch.is_array())) {
    return ReplyError(res, BadRequest("the request body is not a valid patch document"));
  }
  bool status = !r.subresource.empty();
  // Looked up before the store's write lock, which the lookup would take again.
  const SchemaPtr schema = StoredSchema(kind);
  const Writer writer = WriterOf(req, status);
  auto result = store_->Commit(
      kind, r.ns, r.name,
      [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
        if (!current) return std::unexpected(NotFound(kind, r.name));
        // The patch works on a copy, as the stored object is shared with readers and must not
        // change under them.
        json patched = current->object;
        if (merge) {
          // A null in a merge patch deletes the member. {"metadata":{"finalizers":null}} on an
          // object marked for deletion thus leaves no finalizers, and Settle decides to remove it.
          patched.merge_patch(patch);
        } else {
          try {
            // The library throws when a path is missing or a test operation fails; that becomes a
            // 422 for the client, and nothing is stored.
            patched = patched.patch(patch);
          } catch (const json::exception& e) {
            return std::unexpected(ApiError{
                422, "Invalid", fmt::format("the patch could not be applied: {}", e.what()), {}});
          }
        }
        // A JSON patch can replace the root itself, for example with a list, which PrepareUpdate
        // could not work on.
        if (!patched.is_object())
          return std::unexpected(BadRequest("the patch must leave an object"));
        auto next = PrepareUpdate(kind, *current, std::move(patched), status, r.ns, r.name);
        if (!next) return std::unexpected(next.error());
        if (auto err = CheckSchema(schema, kind, *next, r.name, &*validation)) {
          return std::unexpected(*err);
        }
        return Decide(kind, *current, std::move(*next), next_rv, writer);
      },
      *dry_run);
  if (!result) return ReplyError(res, result.error());
  if (!*dry_run) AfterWrite(kind, r.ns, r.name);
  AddWarnings(res, *validation);
  ReplyObject(res, 200, kind, *result, *shape);
}

// Decides what a delete does to one object: refuse, keep, mark or remove. Single deletes,
// collection deletes and the emptying of a namespace all come through here, inside a commit, so
// the preconditions are tested against the very version that is deleted.
ApiResult<Mutation> Server::Impl::DecideDelete(const Kind& kind, const ObjectPtr& current,
                                               int64_t next_rv, const json& options) {
  // The name is not known here, so callers test for a missing object first and give their own
  // answer.
  if (!current) return std::unexpected(NotFound(kind, ""));
  const json& meta = current->object["metadata"];
  // Each precondition counts when it is a string. A client that read version 41 can thus make sure
  // it does not delete the object after someone moved it to 42.
  if (auto pre = options.find("preconditions"); pre != options.end() && pre->is_object()) {
    if (auto rv = pre->find("resourceVersion");
        rv != pre->end() && rv->is_string() && *rv != meta.value("resourceVersion", "")) {
      return std::unexpected(
          ConflictWith(kind, current->name,
                       fmt::format("Precondition failed: ResourceVersion in precondition: {}, "
                                   "ResourceVersion in object meta: {}",
                                   rv->get<std::string>(), meta.value("resourceVersion", ""))));
    }
    if (auto uid = pre->find("uid");
        uid != pre->end() && uid->is_string() && *uid != meta.value("uid", "")) {
      return std::unexpected(ConflictWith(
          kind, current->name,
          fmt::format("Precondition failed: UID in precondition: {}, UID in object meta: {}",
                      uid->get<std::string>(), meta.value("uid", ""))));
    }
  }
  // Namespaces branch off after the preconditions, which therefore hold for them too, and before
  // the finalizer rules, because a namespace first has to be emptied.
  if (kind.plural == "namespaces") return StartNamespaceDeletion(current, next_rv);
  json next = current->object;
  json& m = next["metadata"];
  // Set for a removal as well, so that the final state carries the version of the delete and not
  // that of the last write.
  m["resourceVersion"] = std::to_string(next_rv);
  if (HasFinalizers(meta)) {
    // The finalizers' owners see the deletion timestamp and remove their finalizers; the
    // object goes with the last of them.
    if (IsDeleting(meta)) return Mutation{Mutation::Action::Keep, nullptr};
    // Reached on the first delete alone: a repeated one has been kept above, so the original
    // timestamp stands.
    m["deletionTimestamp"] = NowRFC3339();
    m["deletionGracePeriodSeconds"] = 0;
    m["generation"] = meta.value("generation", int64_t{0}) + 1;
    return Mutation{Mutation::Action::Put, MakeStored(std::move(next))};
  }
  return Mutation{Mutation::Action::Remove, MakeStored(std::move(next))};
}

// Deletes one object, with optional DeleteOptions in the body. An object held by finalizers is
// also answered with 200; the client can tell from the deletionTimestamp that it is still there.
void Server::Impl::Delete(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  auto shape = NegotiateShape(req, kind);
  if (!shape) return ReplyError(res, shape.error());
  json options = json::object();
  if (!req.body.empty()) {
    options = json::parse(req.body, nullptr, false);
    // A discarded value is not an object either, so this one test catches broken JSON as well as
    // JSON of the wrong type.
    if (!options.is_object())
      return ReplyError(res, BadRequest("the request body is not valid DeleteOptions"));
  }
  // kubectl delete --dry-run=server asks in the body, other clients in the query.
  std::vector<std::string> dry_values;
  for (size_t i = 0, n = req.get_param_value_count("dryRun"); i < n; ++i) {
    dry_values.push_back(req.get_param_value("dryRun", i));
  }
  if (auto in_body = options.find("dryRun"); in_body != options.end() && !in_body->is_null()) {
    if (!in_body->is_array()) return ReplyError(res, BadRequest("dryRun must be a list"));
    // Values that are not strings are passed on as their JSON text, so DryRunOf refuses them and
    // can name them in its message.
    for (const json& v : *in_body)
      dry_values.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  }
  // Query and body are judged together: "All" in either place, or in both, makes the request a dry
  // run.
  auto dry_run = DryRunOf(dry_values);
  if (!dry_run) return ReplyError(res, dry_run.error());
  auto result = store_->Commit(
      kind, r.ns, r.name,
      [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
        if (!current) return std::unexpected(NotFound(kind, r.name));
        return DecideDelete(kind, current, next_rv, options);
      },
      *dry_run);
  if (!result) return ReplyError(res, result.error());
  if (!*dry_run) AfterWrite(kind, r.ns, r.name);
  // The result is the object as of the commit above, so a deleted namespace is shown as
  // Terminating even if AfterWrite has removed it since.
  ReplyObject(res, 200, kind, *result, *shape);
}

// Deletes the objects a selection matches, each in a commit of its own. The whole is not atomic:
// objects created after the listing are left alone, and a failure on one does not undo or stop the
// others.
void Server::Impl::DeleteCollection(const Route& r, const httplib::Request& req,
                                    httplib::Response& res) {
  const Kind& kind = *r.kind;
  auto selection = ParseSelection(req);
  if (!selection) return ReplyError(res, selection.error());
  auto dry_run = DryRun(req);
  if (!dry_run) return ReplyError(res, dry_run.error());
  std::function<bool(const StoredObject&)> match;
  // Left unset without selectors, so that the store does not call a filter that would accept
  // everything. It refers to the selection, which outlives the listing.
  if (!selection->Empty()) match = [&](const StoredObject& o) { return selection->Matches(o); };
  Store::Page page = store_->List(kind, r.ns, match, 0, "");
  std::string items;
  for (const ObjectPtr& o : page.items) {
    auto result = store_->Commit(
        kind, o->ns, o->name,
        [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
          // The object may have gone between the listing and this commit; that is no error for a
          // collection, and it simply adds no item.
          if (!current) return Mutation{Mutation::Action::Keep, nullptr};
          return DecideDelete(kind, current, next_rv, json::object());
        },
        *dry_run);
    // Failed deletes and objects already gone are left out, so the reply lists what was deleted or
    // marked.
    if (result && *result) {
      if (!items.empty()) items += ',';
      items += (*result)->text;
    }
  }
  // One call after the loop is enough for a namespaced kind, since AfterWrite looks at the
  // namespace as a whole.
  if (!*dry_run) AfterWrite(kind, r.ns, "");
  // The list is put together from the objects' stored texts instead of being parsed and serialized
  // again. Doubled braces are literal ones in the format string, and the version is read after the
  // last delete.
  Reply(
      res, 200,
      fmt::format(
          R"({{"apiVersion":"{}","kind":"{}","metadata":{{"resourceVersion":"{}"}},"items":[{}]}})",
          kind.APIVersion(), kind.ListKind(), store_->ResourceVersion(), items));
}
}  // namespace jw::apiserver
