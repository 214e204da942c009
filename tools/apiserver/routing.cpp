// Routing and authentication: every request comes in through Handle, which checks the
// bearer token, counts the request, applies the fault rules and hands it to the handler
// of its concern. Also the request parsing that the handlers share.
#include <charconv>
#include <span>

#include "kube/runtime/protobuf.h"
#include "tools/apiserver/protobuf.h"
#include "tools/apiserver/server_impl.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

// The parts are views into `path`, so they may not outlive the string behind it. Empty segments
// are skipped: "/api//v1/" gives "api" and "v1", and "/" gives no parts at all.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}
// Nesting deeper than a real server's JSON decoder takes (10000 levels) is refused
// before anything parses it: deeply nested input would otherwise cost the recursion of
// every later walk over the document.
constexpr int kMaxNesting = 10000;

// One pass with a counter instead of recursion, so the check itself costs no stack however deep
// the input is. It judges depth alone: mismatched or missing brackets pass here and are left to
// whoever parses the body.
bool NestsTooDeep(std::string_view body) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and brackets after
        // it are not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // 10000 open brackets pass; the one that makes it 10001 stops the scan.
      if (++depth > kMaxNesting) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

// The whole text must be the number: an empty string, "12x", " 5", "+5" and a value beyond 64 bits
// all give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// An absent parameter counts as false, but one that is present must use one of the listed
// spellings; "yes" is a bad request, not false.
ApiResult<bool> BoolParam(const httplib::Request& req, const std::string& name) {
  if (!req.has_param(name)) return false;
  std::string value = req.get_param_value(name);
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (value == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (value == no) return false;
  }
  return std::unexpected(
      BadRequest(fmt::format("invalid value {} for the boolean parameter {}", Quote(value), name)));
}

// A plain substring search over the first Accept header found, so a table request is recognized
// wherever it stands among the listed types.
Shape ShapeOf(const httplib::Request& req) {
  auto it = req.headers.find("Accept");
  if (it != req.headers.end() && it->second.find("as=Table") != std::string::npos)
    return Shape::Table;
  return Shape::Object;
}

// Entries are tried in the order written, and the first that can be answered wins; quality values
// are not weighed. For a kind without a protobuf form, "protobuf, JSON" passes over the first
// entry and answers JSON, while protobuf alone ends in NotAcceptable. A table request is settled
// before any of this.
ApiResult<Shape> NegotiateShape(const httplib::Request& req, const Kind& kind) {
  if (ShapeOf(req) == Shape::Table) return Shape::Table;
  auto it = req.headers.find("Accept");
  if (it == req.headers.end()) return Shape::Object;
  std::string_view accept = it->second;
  bool wants_protobuf = false;
  while (!accept.empty()) {
    size_t comma = accept.find(',');
    std::string_view entry = accept.substr(0, comma);
    // After the last entry the rest becomes empty, which ends the loop.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (kube::runtime::IsProtobufMediaType(entry)) {
      if (HasProtobufForm(kind)) return Shape::Protobuf;
      wants_protobuf = true;
      continue;
    }
    // Anything else (JSON, wildcards, and types the emulator does not know) is answered
    // with JSON, as the emulator always did.
    return Shape::Object;
  }
  if (wants_protobuf) return std::unexpected(NotAcceptable());
  return Shape::Object;
}

// A selector that is not given leaves its half of the Selection as default constructed. Labels are
// parsed first, so when both are malformed the error speaks of the labels.
ApiResult<Selection> ParseSelection(const httplib::Request& req) {
  Selection s;
  if (req.has_param("labelSelector")) {
    auto l = LabelSelector::Parse(req.get_param_value("labelSelector"));
    if (!l) return std::unexpected(BadRequest(l.error().Message()));
    s.labels = std::move(*l);
  }
  if (req.has_param("fieldSelector")) {
    auto f = FieldSelector::Parse(req.get_param_value("fieldSelector"));
    if (!f) return std::unexpected(BadRequest(f.error().Message()));
    s.fields = std::move(*f);
  }
  return s;
}

void Server::Impl::Reply(httplib::Response& res, int code, std::string body) {
  res.status = code;
  // Answers that go through here are what the failure count sees. A handler that sets a status of
  // 400 or above directly on the response would not be counted.
  if (code >= 400) failed_.fetch_add(1, std::memory_order_relaxed);
  res.set_content(std::move(body), "application/json");
}

void Server::Impl::ReplyError(httplib::Response& res, const ApiError& err) {
  if (err.retry_after_seconds > 0)
    res.set_header("Retry-After", std::to_string(err.retry_after_seconds));
  // Names from the URL may hold bytes that are not UTF-8; they are replaced, not refused.
  Reply(res, err.code, err.ToStatus().dump(-1, ' ', false, json::error_handler_t::replace));
}

void Server::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  total_.fetch_add(1, std::memory_order_relaxed);
  // httplib would gzip JSON answers for clients that accept it, and it buffers a compressed
  // watch stream until it has a block full, which holds events back indefinitely. Answers
  // go out uncompressed. (The request object is httplib's own non-const one.)
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  try {
    HandleInner(req, res);
  } catch (const std::exception& e) {
    // Turns an exception thrown by any handler into an error answer for this one request.
    ReplyError(res, InternalError(e.what()));
  }
}

// The order of the steps matters: health probes, then identity and authorization, then the nesting
// check, and only then the handlers that may read the body. Each step either answers and returns
// or passes the request on.
void Server::Impl::HandleInner(const httplib::Request& req, httplib::Response& res) {
  std::vector<std::string_view> parts = SplitPath(req.path);
  // Health probes are answered before authentication, so they need no token.
  if (parts.size() == 1 && (parts[0] == "healthz" || parts[0] == "livez" || parts[0] == "readyz")) {
    res.set_content("ok", "text/plain");
    return;
  }
  bool is_version = parts.size() == 1 && parts[0] == "version";
  // This identity stays in place only for /version, which skips authentication. That path has a
  // single part and Resolve wants at least three, so it never reaches a Route.
  UserInfo user = AdminUser();
  if (!is_version) {
    auto authenticated = Authenticate(req);
    if (!authenticated) return ReplyError(res, Unauthorized());
    // Impersonation comes before Authorize, so the access decision is made for the identity acted
    // as, not for the owner of the token.
    auto acting = Impersonate(req, std::move(*authenticated));
    if (!acting) return ReplyError(res, acting.error());
    user = std::move(*acting);
    // A value here is the refusal; an empty result lets the request go on.
    if (auto refused = Authorize(req, user)) return ReplyError(res, *refused);
  }
  // The nesting count reads text. Protobuf bodies are binary, where a byte equal to a bracket says
  // nothing about depth.
  if (!req.body.empty() &&
      !kube::runtime::IsProtobufMediaType(req.get_header_value("Content-Type")) &&
      NestsTooDeep(req.body)) {
    return ReplyError(res, BadRequest("exceeded max depth"));
  }
  if (!parts.empty() && parts[0] == "emulator") {
    return ServeEmulator(req, res, parts.size() > 1 ? parts[1] : "");
  }
  // ServeDiscovery writes the answer itself and returns whether it did. It is not called for
  // /version, whose answer is written below.
  if (req.method == "GET" && (is_version || ServeDiscovery(parts, res))) {
    counts_[kDiscovery].fetch_add(1, std::memory_order_relaxed);
    if (is_version) {
      Reply(res, 200,
            json{{"major", "1"},
                 {"minor", "32"},
                 {"gitVersion", "v1.32.0+jobwarden"},
                 {"gitCommit", "0000000000000000000000000000000000000000"},
                 {"gitTreeState", "clean"},
                 {"buildDate", "2026-01-01T00:00:00Z"},
                 {"goVersion", "go1.23.0"},
                 {"compiler", "gc"},
                 {"platform", "linux/amd64"}}
                .dump());
    }
    return;
  }
  if (ServeCoreEvents(req, parts, res)) return;
  auto resolved = Resolve(req, parts);
  // Two layers: an empty optional means that the path names nothing, while an error inside it
  // means that the path was understood but the request was refused, for instance for its method.
  if (!resolved) {
    counts_[kOther].fetch_add(1, std::memory_order_relaxed);
    return ReplyError(res, PathNotFound());
  }
  if (!*resolved) {
    counts_[kOther].fetch_add(1, std::memory_order_relaxed);
    return ReplyError(res, resolved->error());
  }
  Route& route = **resolved;
  route.user = std::move(user);
  counts_[route.verb].fetch_add(1, std::memory_order_relaxed);
  Dispatch(route, req, res);
  // A request answered in protobuf gets its errors in protobuf too, as from a real server.
  if (res.status >= 400) {
    if (auto shape = NegotiateShape(req, *route.kind); shape && *shape == Shape::Protobuf) {
      // Only the body and its type are replaced; the status stays and the failure is not counted
      // twice. If the conversion gives nothing, the JSON body stays.
      if (auto status = StatusToProtobuf(res.body)) {
        res.set_content(std::move(*status), std::string(kube::runtime::kProtobufContentType));
      }
    }
  }
}

// Latency and injected faults come first, so they apply to every resolved route, reviews and token
// requests included. An injected fault ends the request before a handler runs, so nothing is
// written.
void Server::Impl::Dispatch(const Route& route, const httplib::Request& req,
                            httplib::Response& res) {
  if (auto latency = faults_.Latency(); latency.count() > 0) std::this_thread::sleep_for(latency);
  std::string_view verb = kVerbNames[route.verb];
  // Cuts the verb's name at a slash, since the subresource is passed to the fault rules
  // separately. With no slash, find gives npos and the name stays whole.
  verb = verb.substr(0, verb.find('/'));
  if (auto injected = faults_.Take(verb, route.subresource, req.path)) {
    injected_.fetch_add(1, std::memory_order_relaxed);
    return ReplyError(res, *injected);
  }
  // Resolve gives both reviews and token requests the verb kCreate, so they must be picked out
  // before the switch, which would send them to Create.
  if (route.kind->create_only) return Review(route, req, res);
  if (route.subresource == "token") return CreateToken(route, req, res);
  switch (route.verb) {
    case kGet:
    case kGetStatus:
      return Get(route, req, res);
    case kList:
      return List(route, req, res);
    case kWatch:
      return Watch(route, req, res);
    case kCreate:
      return Create(route, req, res);
    case kUpdate:
    case kUpdateStatus:
      return Update(route, req, res);
    case kPatch:
    case kPatchStatus:
      return Patch(route, req, res);
    case kDelete:
      return Delete(route, req, res);
    case kDeleteCollection:
      return DeleteCollection(route, req, res);
    default:
      return ReplyError(res, MethodNotAllowed());
  }
}

// Maps a path to a resource request; nullopt when the path names no resource at all.
std::optional<ApiResult<Route>> Server::Impl::Resolve(const httplib::Request& req,
                                                      const std::vector<std::string_view>& parts) {
  std::string_view group, version;
  size_t rest = 0;
  // The minimum sizes leave at least one part after the version, which is why tail[0] can be read
  // below without a check.
  if (parts.size() >= 3 && parts[0] == "api") {
    version = parts[1];
    rest = 2;
  } else if (parts.size() >= 4 && parts[0] == "apis") {
    group = parts[1];
    version = parts[2];
    rest = 3;
  } else {
    return std::nullopt;
  }
  std::span<const std::string_view> tail(parts.begin() + static_cast<long>(rest), parts.end());
  Route r;
  bool in_namespace = false;
  // Taken only if the third part is a namespaced kind. For /api/v1/namespaces/default/status no
  // such kind is expected, and the path falls through to the namespace "default" with the
  // subresource "status".
  if (tail.size() >= 3 && tail[0] == "namespaces") {
    if (const Kind* k = FindKind(group, version, tail[2]); k && k->namespaced) {
      r.kind = k;
      r.ns = std::string(tail[1]);
      tail = tail.subspan(3);
      in_namespace = true;
    }
  }
  if (!in_namespace) {
    r.kind = FindKind(group, version, tail[0]);
    if (!r.kind) return std::nullopt;
    tail = tail.subspan(1);
  }
  // A kind whose definition is missing or not yet Established is not there at all.
  if (!Served(*r.kind)) return std::nullopt;
  // What is left may be a name and a subresource, nothing more.
  if (tail.size() > 2) return std::nullopt;
  if (!tail.empty()) {
    // Without a namespace a namespaced kind can be addressed as a collection, as in /api/v1/pods,
    // but a single object cannot.
    if (r.kind->namespaced && !in_namespace) return std::nullopt;
    r.name = std::string(tail[0]);
  }
  if (tail.size() == 2) {
    bool status = tail[1] == "status" && r.kind->has_status;
    bool token = tail[1] == "token" && r.kind->plural == "serviceaccounts";
    if (!status && !token) return std::nullopt;
    r.subresource = std::string(tail[1]);
  }
  bool named = !r.name.empty();
  bool status = r.subresource == "status";
  const std::string& m = req.method;
  // Tokens are asked for on a named service account and reviews on the bare collection, so `named`
  // must equal "is a token request": a POST to a review with a name is refused, and so is any
  // other method.
  if (r.kind->create_only || r.subresource == "token") {
    // Questions and token requests are posted, never read back.
    bool posted = m == "POST" && named == (r.subresource == "token");
    if (!posted) return ApiResult<Route>(std::unexpected(MethodNotAllowed()));
    r.verb = kCreate;
    return ApiResult<Route>(std::move(r));
  }
  if (m == "GET") {
    // The parameter is parsed for every GET, so a malformed value is refused even on a named
    // object, where a valid one has no effect.
    auto watch = BoolParam(req, "watch");
    if (!watch) return ApiResult<Route>(std::unexpected(watch.error()));
    r.verb = named ? (status ? kGetStatus : kGet) : (*watch ? kWatch : kList);
  } else if (m == "POST" && !named) {
    r.verb = kCreate;
  } else if (m == "PUT" && named) {
    r.verb = status ? kUpdateStatus : kUpdate;
  } else if (m == "PATCH" && named) {
    // A POST to a name, a PUT or PATCH without one and a DELETE of a status match no branch and
    // end in MethodNotAllowed.
    r.verb = status ? kPatchStatus : kPatch;
  } else if (m == "DELETE" && !status) {
    r.verb = named ? kDelete : kDeleteCollection;
  } else {
    return ApiResult<Route>(std::unexpected(MethodNotAllowed()));
  }
  return ApiResult<Route>(std::move(r));
}
}  // namespace jw::apiserver
