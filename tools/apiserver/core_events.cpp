// Lists of core v1 Events, answered from the stored events.k8s.io/v1 Events,
// as a real server serves one stored event in both versions. `kubectl
// describe` finds the events of an object this way:
//   GET /api/v1/namespaces/<ns>/events?fieldSelector=involvedObject.name=x,
//       involvedObject.namespace=ns,involvedObject.kind=Operation,involvedObject.uid=...
// Only lists are served (no get, watch or write of core events).
#include <utility>

#include "tools/apiserver/server_impl.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

// The core form of an events.k8s.io/v1 Event (the server's own conversion).
json ToCoreEvent(const json& event) {
  // The metadata is taken over whole, so both versions of an event show the same name, namespace
  // and resourceVersion.
  json core = {{"apiVersion", "v1"}, {"kind", "Event"}};
  // A field the stored event lacks stays absent in the core form instead of turning into null.
  auto copy = [&](const char* from, const char* to) {
    if (event.contains(from)) core[to] = event[from];
  };
  copy("metadata", "metadata");
  copy("regarding", "involvedObject");
  copy("related", "related");
  copy("reason", "reason");
  copy("note", "message");
  copy("type", "type");
  copy("eventTime", "eventTime");
  copy("series", "series");
  copy("action", "action");
  copy("reportingController", "reportingComponent");
  copy("reportingInstance", "reportingInstance");
  copy("deprecatedSource", "source");
  copy("deprecatedFirstTimestamp", "firstTimestamp");
  copy("deprecatedLastTimestamp", "lastTimestamp");
  copy("deprecatedCount", "count");
  return core;
}

// The value of a field of a core event that field selectors may name.
std::string FieldOf(const json& core, std::string_view field) {
  // A value that is no string reads as empty, just like a missing field. The selector "type="
  // therefore matches events without a type.
  auto text = [](const json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
  };
  if (field.starts_with("involvedObject.")) {
    // The other branch is a temporary, so the conditional yields a copy, and binding it to the
    // const reference keeps it alive to the end of the block.
    const json& ref = core.contains("involvedObject") ? core["involvedObject"] : json::object();
    std::string key(field.substr(std::string_view("involvedObject.").size()));
    return ref.contains(key) ? text(ref[key]) : std::string();
  }
  if (field == "metadata.name" || field == "metadata.namespace") {
    const json& meta = core.contains("metadata") ? core["metadata"] : json::object();
    std::string key(field.substr(std::string_view("metadata.").size()));
    return meta.contains(key) ? text(meta[key]) : std::string();
  }
  // The selector's "source" means the component inside the source object, not the object itself.
  if (field == "source") {
    return core.contains("source") ? text(core["source"].value("component", json(""))) : "";
  }
  std::string key(field);
  return core.contains(key) ? text(core[key]) : std::string();
}

// One requirement of a selector; an event must meet all of them. "type!=Normal" becomes field
// "type", value "Normal" and equal false.
struct Term {
  std::string field;
  std::string value;
  bool equal = true;
};

// Uses the names of the core form, such as reportingComponent, so terms have to be matched against
// the converted event and not the stored one.
bool KnownField(std::string_view field) {
  for (std::string_view known :
       {"involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
        "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
        "involvedObject.fieldPath", "reason", "reportingComponent", "source", "type",
        "metadata.name", "metadata.namespace"}) {
    if (field == known) return true;
  }
  return false;
}

// "a=b,c==d,e!=f"; the fields a real server allows for core events.
ApiResult<std::vector<Term>> ParseTerms(std::string_view text) {
  std::vector<Term> terms;
  std::string_view selector = text;
  while (!selector.empty()) {
    size_t comma = selector.find(',');
    std::string_view part = selector.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop after this part.
    selector = comma == std::string_view::npos ? std::string_view() : selector.substr(comma + 1);
    // Doubled or trailing commas are harmless: "type=Normal,,reason=X," gives two terms.
    if (part.empty()) continue;
    Term term;
    // The two-character operators are tried before "=", which would otherwise cut "type!=Normal"
    // into "type!" and "Normal". In "type==Normal" op is 4 and skip is 2, so the value starts at
    // 6.
    size_t op = part.find("!=");
    size_t skip = 2;
    if (op != std::string_view::npos) {
      term.equal = false;
    } else if (op = part.find("=="); op == std::string_view::npos) {
      op = part.find('=');
      skip = 1;
    }
    if (op == std::string_view::npos) {
      return std::unexpected(
          BadRequest(fmt::format("invalid selector: '{}'; can't understand '{}'", text, part)));
    }
    term.field = std::string(part.substr(0, op));
    term.value = std::string(part.substr(op + skip));
    if (!KnownField(term.field)) {
      return std::unexpected(BadRequest(fmt::format("field label not supported: {}", term.field)));
    }
    terms.push_back(std::move(term));
  }
  return terms;
}

// A missing or empty header accepts anything. The search is for a substring, so
// "application/json;as=Table" passes too and gets the plain list; a header that asks only for
// protobuf does not.
bool AcceptsJSON(const httplib::Request& req) {
  auto it = req.headers.find("Accept");
  if (it == req.headers.end() || it->second.empty()) return true;
  const std::string& accept = it->second;
  return accept.find("json") != std::string::npos || accept.find("*/*") != std::string::npos;
}

}  // namespace

// Returns false, with the response untouched, when the path is not one of core events, so the
// caller can go on. True means that the request has been answered, be it with a list or an error.
bool Server::Impl::ServeCoreEvents(const httplib::Request& req,
                                   const std::vector<std::string_view>& parts,
                                   httplib::Response& res) {
  // /api/v1/events or /api/v1/namespaces/<ns>/events
  const bool all =
      parts.size() == 3 && parts[0] == "api" && parts[1] == "v1" && parts[2] == "events";
  const bool in_namespace = parts.size() == 5 && parts[0] == "api" && parts[1] == "v1" &&
                            parts[2] == "namespaces" && parts[4] == "events";
  if (!all && !in_namespace) return false;
  const std::string ns = in_namespace ? std::string(parts[3]) : std::string();
  // Counted once the path matches, before the checks below, so refused requests appear under the
  // list verb as well.
  counts_[kList].fetch_add(1, std::memory_order_relaxed);
  if (req.method != "GET") {
    ReplyError(res, MethodNotAllowed());
    return true;
  }
  if (BoolParam(req, "watch").value_or(false)) {
    ReplyError(res, MethodNotAllowed());
    return true;
  }
  if (!AcceptsJSON(req)) {
    ReplyError(res, NotAcceptable());
    return true;
  }
  auto terms = ParseTerms(req.has_param("fieldSelector") ? req.get_param_value("fieldSelector")
                                                         : std::string());
  if (!terms) {
    ReplyError(res, terms.error());
    return true;
  }
  const Kind* stored = FindKind("events.k8s.io", "v1", "events");
  // For /api/v1/events ns is empty, and the list covers all namespaces.
  Store::Page page = store_->List(*stored, ns, {}, 0, "");
  json items = json::array();
  for (const ObjectPtr& o : page.items) {
    json core = ToCoreEvent(o->object);
    bool match = true;
    for (const Term& t : *terms) {
      // A term fails when the comparison differs from what it asks for. With "reason!=Started",
      // the reason "Started" compares true against equal false and drops the event; "Pulled"
      // compares false and keeps it.
      if ((FieldOf(core, t.field) == t.value) != t.equal) match = false;
    }
    if (match) items.push_back(std::move(core));
  }
  json list = {{"apiVersion", "v1"},
               {"kind", "EventList"},
               {"metadata", {{"resourceVersion", std::to_string(page.resource_version)}}},
               {"items", std::move(items)}};
  // Event text comes from clients and may hold invalid UTF-8, on which dump throws by default; the
  // replace handler puts a replacement character there instead.
  Reply(res, 200, list.dump(-1, ' ', false, json::error_handler_t::replace));
  return true;
}

}  // namespace jw::apiserver
