// Server-side apply: a PATCH in application/apply-patch+yaml carries a manager's applied
// configuration, the fields it wants set and the values it wants them to have. The
// server merges it into the object (creating the object when there is none), removes the
// fields that the manager applied before, no longer applies and nobody else owns, and
// records the configuration's fields as the manager's "Apply" entry of
// metadata.managedFields. Changing a field that another manager owns is a conflict (409)
// unless the request forces it, which takes the field over; applying the value a field
// already has shares it.
//
// Objects are handled without their schemas' list types: maps are merged member by
// member, and every list is atomic (replaced whole and owned as one field), as
// x-kubernetes-list-type: atomic has it.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <tuple>

#include "tools/apiserver/managed_fields.h"
#include "tools/apiserver/rbac.h"
#include "tools/apiserver/server_impl.h"
#include "tools/apiserver/writes.h"

namespace jw::apiserver {

using nlohmann::json;

ApiError InvalidPatchOptions(const std::vector<FieldError>& errors) {
  static const Kind patch_options{"meta.k8s.io", "v1", "PatchOptions", "", "", false, false};
  return Invalid(patch_options, "", errors);
}

namespace {

// As deep as a JSON body may nest (routing.cpp); yaml-cpp stops deeper documents itself.
constexpr int kMaxYAMLDepth = 10000;
// Aliases repeat what their anchor holds: a small document can stand for a huge one, so
// the values a configuration expands to are bounded.
constexpr size_t kMaxYAMLValues = 1 << 20;

ApiError YAMLError(std::string_view why) {
  return BadRequest(fmt::format("error decoding YAML: {}", why));
}

// Scanners of YAML 1.1 numbers, by hand rather than with std::regex, whose matching
// recurses once per character of a scalar that may be megabytes long.
size_t SpanOf(std::string_view s, size_t from, const std::function<bool(char)>& in) {
  size_t i = from;
  while (i < s.size() && in(s[i])) ++i;
  return i - from;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// [-+]?(0b[01]+|0x[0-9a-fA-F]+|0[0-7]*|[1-9][0-9]*) in int64 (or uint64) range.
std::optional<json> IntegerOf(std::string_view s) {
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  int base = 10;
  if (s.starts_with("0b")) {
    base = 2;
    s.remove_prefix(2);
    if (s.empty() || SpanOf(s, 0, [](char c) { return c == '0' || c == '1'; }) != s.size()) {
      return std::nullopt;
    }
  } else if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty() || SpanOf(s, 0, [](char c) {
                       return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                     }) != s.size()) {
      return std::nullopt;
    }
  } else if (s.starts_with("0")) {
    base = 8;
    if (SpanOf(s, 0, [](char c) { return c >= '0' && c <= '7'; }) != s.size()) return std::nullopt;
  } else if (s.empty() || SpanOf(s, 0, IsDigit) != s.size()) {
    return std::nullopt;
  }
  errno = 0;
  const std::string digits(s);
  unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
  if (errno != 0) return std::nullopt;
  constexpr unsigned long long kMaxInt64 = (1ULL << 63) - 1;
  if (negative) {
    if (magnitude > kMaxInt64 + 1) return std::nullopt;
    return json(static_cast<int64_t>(0 - magnitude));
  }
  if (magnitude > kMaxInt64) return json(static_cast<uint64_t>(magnitude));
  return json(static_cast<int64_t>(magnitude));
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsDecimal(std::string_view s) {
  size_t i = !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0;
  size_t whole = SpanOf(s, i, IsDigit);
  i += whole;
  if (i < s.size() && s[i] == '.') {
    size_t fraction = SpanOf(s, i + 1, IsDigit);
    if (whole == 0 && fraction == 0) return false;
    i += 1 + fraction;
  } else if (whole == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exponent = SpanOf(s, i, IsDigit);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == s.size();
}

// A plain scalar as YAML 1.1 resolves it, as the API server's YAML reader does (so
// `yes` and `on` are true); quoted scalars stay strings.
json ResolveScalar(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return text;
  static constexpr std::string_view kNull[] = {"", "~", "null", "Null", "NULL"};
  static constexpr std::string_view kTrue[] = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                               "True", "TRUE", "on",  "On",  "ON"};
  static constexpr std::string_view kFalse[] = {"n",     "N",     "no",  "No",  "NO", "false",
                                                "False", "FALSE", "off", "Off", "OFF"};
  auto in = [&](auto& words) {
    return std::find(std::begin(words), std::end(words), text) != std::end(words);
  };
  if (in(kNull)) return nullptr;
  if (in(kTrue)) return true;
  if (in(kFalse)) return false;
  std::string plain = text;
  std::erase(plain, '_');
  if (auto integer = IntegerOf(plain)) return *integer;
  if (IsDecimal(plain)) {
    double value = std::strtod(plain.c_str(), nullptr);
    if (std::isfinite(value)) return value;
  }
  return text;
}

ApiResult<json> FromYAML(const YAML::Node& node, int depth, size_t& values) {
  if (depth > kMaxYAMLDepth) return std::unexpected(YAMLError("the document nests too deeply"));
  if (++values > kMaxYAMLValues) return std::unexpected(YAMLError("excessive aliasing"));
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json out = json::object();
      for (const auto& entry : node) {
        if (!entry.first.IsScalar()) return std::unexpected(YAMLError("a key is not a scalar"));
        auto value = FromYAML(entry.second, depth + 1, values);
        if (!value) return value;
        out[entry.first.Scalar()] = std::move(*value);
      }
      return out;
    }
    case YAML::NodeType::Sequence: {
      json out = json::array();
      for (const auto& item : node) {
        auto value = FromYAML(item, depth + 1, values);
        if (!value) return value;
        out.push_back(std::move(*value));
      }
      return out;
    }
    case YAML::NodeType::Scalar:
      return ResolveScalar(node);
    default:
      return json(nullptr);
  }
}

// The applied configuration: JSON (what kubectl sends) or YAML.
ApiResult<json> DecodeConfiguration(const std::string& body) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    try {
      YAML::Node root = YAML::Load(body);
      size_t values = 0;
      auto converted = FromYAML(root, 0, values);
      if (!converted) return converted;
      parsed = std::move(*converted);
    } catch (const std::exception& e) {
      return std::unexpected(YAMLError(e.what()));
    }
  }
  if (parsed.is_null()) parsed = json::object();
  if (!parsed.is_object()) return std::unexpected(YAMLError("the configuration is not an object"));
  return parsed;
}

// What the configuration must be before anything is merged: of the URL's kind and
// version, without managed fields (those are the server's record).
std::optional<ApiError> CheckConfiguration(const Kind& kind, const json& config) {
  auto version = config.find("apiVersion");
  if (version != config.end() && version->is_string() && !version->get<std::string>().empty() &&
      *version != kind.APIVersion()) {
    return BadRequest(fmt::format(
        "Incorrect version specified in apply patch. Specified patch version: {}, expected: {}",
        version->get<std::string>(), kind.APIVersion()));
  }
  if (auto err = CheckTypeMeta(kind, config)) return err;
  if (auto meta = config.find("metadata"); meta != config.end() && meta->is_object()) {
    if (auto managed = meta->find("managedFields"); managed != meta->end() && !managed->is_null()) {
      return BadRequest("metadata.managedFields must be nil");
    }
  }
  return std::nullopt;
}

json WithoutNulls(const json& value) {
  if (!value.is_object()) return value;
  json out = json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it->is_null()) out[it.key()] = WithoutNulls(*it);
  }
  return out;
}

// Merges configuration `from` into `into`: maps member by member, anything else replaced
// whole; a null member removes the field.
void MergeInto(json& into, const json& from) {
  if (!from.is_object() || !into.is_object()) {
    into = WithoutNulls(from);
    return;
  }
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (it->is_null()) {
      into.erase(it.key());
    } else if (auto own = into.find(it.key()); own != into.end()) {
      MergeInto(*own, *it);
    } else {
      into[it.key()] = WithoutNulls(*it);
    }
  }
}

// A field by the names that lead to it from the object's root.
using Path = std::vector<std::string>;

void LeavesOf(const json& fields, Path& prefix, std::vector<Path>& out) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (!it.key().starts_with("f:")) continue;
    prefix.push_back(it.key().substr(2));
    if (it->empty()) {
      out.push_back(prefix);
    } else {
      LeavesOf(*it, prefix, out);
    }
    prefix.pop_back();
  }
}

std::vector<Path> LeavesOf(const json& fields) {
  std::vector<Path> out;
  Path prefix;
  if (fields.is_object()) LeavesOf(fields, prefix, out);
  return out;
}

json SetOf(const std::vector<Path>& paths) {
  json set = json::object();
  for (const Path& path : paths) {
    json* node = &set;
    for (const std::string& name : path) node = &(*node)["f:" + name];
    if (node->is_null()) *node = json::object();
  }
  return set;
}

std::string Printed(const Path& path) {
  std::string out;
  for (const std::string& name : path) out += "." + name;
  return out;
}

// Whether the set owns the field at `path`, a field it lies in or one under it.
bool Touches(const json& fields, const Path& path) {
  const json* node = &fields;
  for (const std::string& name : path) {
    auto it = node->find("f:" + name);
    if (it == node->end()) return false;
    node = &*it;
    if (node->empty()) return true;
  }
  return true;
}

const json* Find(const json& object, const Path& path) {
  const json* node = &object;
  for (const std::string& name : path) {
    if (!node->is_object()) return nullptr;
    auto it = node->find(name);
    if (it == node->end()) return nullptr;
    node = &*it;
  }
  return node;
}

// The fields of the set that the object has.
json Existing(const json& fields, const json& object) {
  std::vector<Path> leaves = LeavesOf(fields);
  std::erase_if(leaves, [&](const Path& p) { return Find(object, p) == nullptr; });
  return SetOf(leaves);
}

// Removes the field at `path` and the maps that this leaves empty, up to one that
// `kept` holds on to (the object's metadata always stays).
void RemoveField(json& object, const Path& path, const std::function<bool(const Path&)>& kept) {
  std::vector<json*> chain{&object};  // chain[i]: the value at the first i names
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    json* node = chain.back();
    if (!node->is_object()) return;
    auto it = node->find(path[i]);
    if (it == node->end()) return;
    chain.push_back(&*it);
  }
  if (!chain.back()->is_object() || chain.back()->erase(path.back()) == 0) return;
  for (size_t i = chain.size() - 1; i > 0; --i) {
    if (!chain[i]->is_object() || !chain[i]->empty()) return;
    if (i == 1 && path[0] == "metadata") return;
    if (kept(Path(path.begin(), path.begin() + static_cast<long>(i)))) return;
    chain[i - 1]->erase(path[i - 1]);
  }
}

// The fields of `owned` that a write changes (`changed`, as DiffFields gives it, from
// `live`): a field owned whole whose value changed, came or took another type. Fields
// added inside an owned map are no conflict.
void ConflictsOf(const json& owned, const json& changed, const json* live, Path& prefix,
                 std::vector<Path>& out) {
  for (auto it = owned.begin(); it != owned.end(); ++it) {
    if (!it.key().starts_with("f:")) continue;
    auto change = changed.find(it.key());
    if (change == changed.end()) continue;
    std::string name = it.key().substr(2);
    const json* value = nullptr;
    if (live && live->is_object()) {
      if (auto v = live->find(name); v != live->end()) value = &*v;
    }
    prefix.push_back(name);
    if (it->empty()) {
      if (change->empty() || !value || !value->is_object()) out.push_back(prefix);
    } else if (!change->empty()) {
      ConflictsOf(*it, *change, value, prefix, out);
    }
    prefix.pop_back();
  }
}

// A manager as a conflict names it: "\"kubectl\"", "\"agent\" with subresource
// \"status\" using service.ovix.io/v1" (appliers without their version).
std::string Describe(const json& entry) {
  std::string out = Quote(entry.value("manager", ""));
  if (std::string sub = entry.value("subresource", ""); !sub.empty()) {
    out += " with subresource " + Quote(sub);
  }
  if (entry.value("operation", "") == "Update") out += " using " + entry.value("apiVersion", "");
  return out;
}

struct Conflict {
  std::string manager;  // the entry's manager name, for the order
  std::string who;      // as Describe prints it
  std::string field;    // ".spec.procedure"
};

ApiError ApplyConflict(std::vector<Conflict> conflicts) {
  std::sort(conflicts.begin(), conflicts.end(), [](const Conflict& a, const Conflict& b) {
    return std::tie(a.manager, a.who, a.field) < std::tie(b.manager, b.who, b.field);
  });
  json causes = json::array();
  for (const Conflict& c : conflicts) {
    causes.push_back({{"type", "FieldManagerConflict"},
                      {"message", "conflict with " + c.who},
                      {"field", c.field}});
  }
  std::string message;
  if (conflicts.size() == 1) {
    message = fmt::format("Apply failed with 1 conflict: conflict with {}: {}", conflicts[0].who,
                          conflicts[0].field);
  } else {
    message = fmt::format("Apply failed with {} conflicts: ", conflicts.size());
    for (size_t i = 0; i < conflicts.size(); ++i) {
      if (i == 0 || conflicts[i].who != conflicts[i - 1].who) {
        message += fmt::format("{}conflict with {}:", i == 0 ? "" : "\n", conflicts[i].who);
      }
      message += "\n- " + conflicts[i].field;
    }
  }
  return {409, "Conflict", std::move(message), {{"causes", std::move(causes)}}};
}

// Who applies.
struct Applier {
  std::string manager;
  bool status = false;  // through the status subresource
  bool force = false;

  std::string Subresource() const { return status ? "status" : ""; }
  bool Owns(const json& entry) const {
    return entry.value("manager", "") == manager && entry.value("operation", "") == "Apply" &&
           entry.value("subresource", "") == Subresource();
  }
  json Entry(const Kind& kind, const json& fields, const std::string& time) const {
    json entry = {
        {"manager", manager}, {"operation", "Apply"},     {"apiVersion", kind.APIVersion()},
        {"time", time},       {"fieldsType", "FieldsV1"}, {"fieldsV1", fields}};
    if (status) entry["subresource"] = "status";
    return entry;
  }
};

json EntriesOf(const json& object) {
  const json& meta = object["metadata"];
  auto it = meta.find("managedFields");
  return it != meta.end() && it->is_array() ? *it : json::array();
}

// The object that applying `config` to `current` makes, its managed fields included;
// the 409 when it changes other managers' fields and is not forced.
// `check` prunes the object and checks it against its schema.
ApiResult<json> ApplyTo(const Kind& kind, const StoredObject& current, const json& config,
                        const Applier& who, const Route& r,
                        const std::function<std::optional<ApiError>(json&)>& check) {
  const json& live = current.object;
  const json applied = TrackedPart(config, who.status, kind.has_status);
  json next = live;
  for (auto it = applied.begin(); it != applied.end(); ++it) {
    if (it.key() == "metadata") {
      for (auto m = it->begin(); m != it->end(); ++m) MergeInto(next["metadata"][m.key()], *m);
    } else if (it->is_null()) {
      next.erase(it.key());
    } else {
      MergeInto(next[it.key()], *it);
    }
  }
  // Names, uid and the resource version (a precondition when given) are checked as for
  // any update.
  json& meta = next["metadata"];
  if (auto given = config.find("metadata"); given != config.end() && given->is_object()) {
    for (std::string key : {"name", "namespace", "uid", "resourceVersion"}) {
      if (auto v = given->find(key); v != given->end() && v->is_string() && *v != "")
        meta[key] = *v;
    }
  }

  const json entries = EntriesOf(live);
  const json fields = FieldsOf(applied);
  json last = json::object();
  std::vector<const json*> owned{&fields};
  for (const json& e : entries) {
    auto f = e.find("fieldsV1");
    if (f == e.end() || !f->is_object()) continue;
    if (who.Owns(e)) {
      last = *f;
    } else {
      owned.push_back(&*f);
    }
  }
  // What the manager applied before and no longer does goes, unless someone else has it.
  auto kept = [&](const Path& p) {
    return std::any_of(owned.begin(), owned.end(),
                       [&](const json* set) { return Touches(*set, p); });
  };
  for (const Path& p : LeavesOf(last)) {
    if (!kept(p)) RemoveField(next, p, kept);
  }

  auto prepared = PrepareUpdate(kind, current, std::move(next), who.status, r.ns, r.name);
  if (!prepared) return prepared;
  json& out = *prepared;
  if (auto err = check(out)) return std::unexpected(*err);

  json changed = json::object(), removed = json::object();
  DiffFields(TrackedPart(live, who.status, kind.has_status),
             TrackedPart(out, who.status, kind.has_status), changed, removed);
  std::vector<Conflict> conflicts;
  json kept_entries = json::array();
  std::optional<json> own;
  for (json e : entries) {
    if (who.Owns(e)) {
      own = std::move(e);
      continue;
    }
    json& set = e["fieldsV1"];
    if (!set.is_object()) set = json::object();
    std::vector<Path> taken;
    Path prefix;
    ConflictsOf(set, changed, &live, prefix, taken);
    for (const Path& p : taken) {
      conflicts.push_back({e.value("manager", ""), Describe(e), Printed(p)});
    }
    if (who.force) SubtractFields(set, SetOf(taken));
    set = Existing(set, out);
    if (!set.empty()) kept_entries.push_back(std::move(e));
  }
  if (!conflicts.empty() && !who.force) return std::unexpected(ApplyConflict(std::move(conflicts)));

  // The entry's time is that of the manager's last change of the object.
  json mine = Existing(fields, out);
  bool content_changed = out != live;
  std::string time = own && !content_changed ? own->value("time", NowRFC3339()) : NowRFC3339();
  if (!mine.empty()) kept_entries.push_back(who.Entry(kind, mine, time));
  SortEntries(kept_entries);
  if (kept_entries.empty()) {
    out["metadata"].erase("managedFields");
  } else {
    out["metadata"]["managedFields"] = std::move(kept_entries);
  }
  return std::move(out);
}

}  // namespace

void Server::Impl::Apply(const Route& r, const httplib::Request& req, httplib::Response& res) {
  const Kind& kind = *r.kind;
  auto shape = NegotiateShape(req, kind);
  if (!shape) return ReplyError(res, shape.error());
  auto dry_run = DryRun(req);
  if (!dry_run) return ReplyError(res, dry_run.error());
  auto validation = FieldValidationOf(req);
  if (!validation) return ReplyError(res, validation.error());
  auto force = BoolParam(req, "force");
  if (!force) return ReplyError(res, force.error());
  const Applier who{req.get_param_value("fieldManager"), !r.subresource.empty(), *force};
  // Unlike other writes, an apply never takes its manager from the User-Agent: the
  // manager's fields are its configuration, so it has to say who it is.
  if (who.manager.empty()) {
    return ReplyError(res, InvalidPatchOptions({{FieldError::Type::Required, "fieldManager", "",
                                                 "is required for apply patch"}}));
  }
  if (who.manager.size() > kMaxManagerLength) {
    return ReplyError(
        res,
        InvalidPatchOptions({{FieldError::Type::TooLong, "fieldManager", "",
                              fmt::format("may not be more than {} bytes", kMaxManagerLength)}}));
  }
  auto config = DecodeConfiguration(req.body);
  if (!config) return ReplyError(res, config.error());
  if (auto err = CheckConfiguration(kind, *config)) return ReplyError(res, *err);

  // Looked up before the store's write lock, which the lookups would take again.
  const SchemaPtr schema = StoredSchema(kind);
  std::optional<json> created;
  if (!who.status && !store_->Get(kind, r.ns, r.name)) {
    // Creating through apply needs the right to create as well as to patch.
    RequestInfo asked{.resource_request = true,
                      .path = req.path,
                      .verb = "create",
                      .api_group = kind.group,
                      .api_version = kind.version,
                      .ns = r.ns,
                      .resource = kind.plural,
                      .subresource = "",
                      .name = r.name};
    if (!apiserver::Authorize(*store_, r.user, asked).allowed) {
      return ReplyError(res, Forbidden(r.user, asked));
    }
    json body = WithoutNulls(*config);
    std::string name = body.value("metadata", json::object()).value("name", "");
    if (name != r.name) {
      return ReplyError(
          res, BadRequest(fmt::format(
                   "the name of the object ({}) does not match the name on the URL ({})", name,
                   r.name)));
    }
    auto object = PrepareCreate(r, body, *validation);
    if (!object) return ReplyError(res, object.error());
    json mine = Existing(FieldsOf(TrackedPart(body, false, kind.has_status)), *object);
    if (!mine.empty()) {
      (*object)["metadata"]["managedFields"] = json::array({who.Entry(kind, mine, NowRFC3339())});
    }
    created = std::move(*object);
  }
  bool was_created = false;
  auto result = store_->Commit(
      kind, r.ns, r.name,
      [&](const ObjectPtr& current, int64_t next_rv) -> ApiResult<Mutation> {
        was_created = false;
        if (!current) {
          if (!created) return std::unexpected(NotFound(kind, r.name));
          json object = *created;
          object["metadata"]["resourceVersion"] = std::to_string(next_rv);
          was_created = true;
          return Mutation{Mutation::Action::Put, MakeStored(std::move(object))};
        }
        auto next = ApplyTo(kind, *current, *config, who, r, [&](json& object) {
          return CheckSchema(schema, kind, object, r.name, &*validation);
        });
        if (!next) return std::unexpected(next.error());
        return Settle(kind, *current, std::move(*next), next_rv);
      },
      *dry_run);
  if (!result) return ReplyError(res, result.error());
  if (!*dry_run) AfterWrite(kind, r.ns, r.name);
  AddWarnings(res, *validation);
  ReplyObject(res, was_created ? 201 : 200, kind, *result, *shape);
}

}  // namespace jw::apiserver
