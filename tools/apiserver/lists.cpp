// Lists: selectors, pages that all show the first page's moment, and the list's
// resourceVersion and resourceVersionMatch as a real server reads them.
#include <thread>

#include "kube/runtime/protobuf.h"
#include "tools/apiserver/protobuf.h"
#include "tools/apiserver/server_impl.h"
#include "utils/encoding/base64.h"

namespace jw::apiserver {

using nlohmann::json;

namespace {

// A list waits this long for a resource version the store has not reached, then
// answers 504, as a real server's watch cache does.
constexpr auto kFutureVersionWait = std::chrono::seconds(3);

// Builds the error that ListVersion returns for a bad pair of parameters. The Kind here stands for
// the query options, not for a stored object, and the name is empty, so the message starts with:
// ListOptions.meta.k8s.io "" is invalid.
ApiError InvalidListOptions(std::vector<FieldError> errors) {
  static const Kind list_options{"meta.k8s.io", "v1", "ListOptions", "", "", false, false};
  return Invalid(list_options, "", errors);
}

}  // namespace

// Has three outcomes: an error to send back, nullopt for the latest state, or a number that List
// must show exactly. It may block the calling thread while the store catches up.
ApiResult<std::optional<int64_t>> Server::Impl::ListVersion(const httplib::Request& req) const {
  std::string rv = req.has_param("resourceVersion") ? req.get_param_value("resourceVersion") : "";
  std::string match =
      req.has_param("resourceVersionMatch") ? req.get_param_value("resourceVersionMatch") : "";
  using Type = FieldError::Type;
  // The value is checked before its pairing with resourceVersion, so an unknown word is reported
  // as unsupported even when resourceVersion is missing too.
  if (!match.empty() && match != "Exact" && match != "NotOlderThan") {
    return std::unexpected(
        InvalidListOptions({{Type::NotSupported, "resourceVersionMatch", match,
                             "supported values: \"Exact\", \"NotOlderThan\", \"\""}}));
  }
  if (!match.empty() && rv.empty()) {
    return std::unexpected(InvalidListOptions(
        {{Type::Forbidden, "resourceVersionMatch", "",
          "resourceVersionMatch is forbidden unless resourceVersion is provided"}}));
  }
  if (match == "Exact" && rv == "0") {
    return std::unexpected(InvalidListOptions(
        {{Type::Forbidden, "resourceVersionMatch", "",
          "resourceVersionMatch \"exact\" is forbidden for resourceVersion \"0\""}}));
  }
  // Unset is the latest; "0" any version, which the latest is too.
  if (rv.empty() || rv == "0") return std::nullopt;
  // Text that is no integer, such as "abc", and negative numbers both get 400 here, before the
  // wait below compares the number with the store.
  auto wanted = ParseInt(rv);
  if (!wanted || *wanted < 0) {
    return std::unexpected(BadRequest(fmt::format("invalid resource version: {}", rv)));
  }
  auto deadline = Clock::now() + kFutureVersionWait;
  // Polls every 20 ms until the store reaches the wanted version. With the store at 10 and 110
  // wanted, it gives up after three seconds, or sooner once stopping_ is set, so a waiting list
  // doesn't hold up a shutdown for the full time.
  while (store_->ResourceVersion() < *wanted) {
    if (Clock::now() >= deadline || stopping_) {
      return std::unexpected(TooLargeResourceVersion(*wanted, store_->ResourceVersion()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only Exact pins the list to the number. For the rest the loop above has proved that the latest
  // state is at least as new as asked, so the latest will do.
  if (match == "Exact") return *wanted;
  return std::nullopt;
}

void Server::Impl::List(const Route& r, const httplib::Request& req, httplib::Response& res) {
  auto shape = NegotiateShape(req, *r.kind);
  if (!shape) return ReplyError(res, shape.error());
  auto selection = ParseSelection(req);
  if (!selection) return ReplyError(res, selection.error());
  // An absent limit and limit=0 reach the store as the same value, 0.
  size_t limit = 0;
  if (req.has_param("limit")) {
    auto l = ParseInt(req.get_param_value("limit"));
    if (!l || *l < 0) return ReplyError(res, BadRequest("limit must be a non-negative integer"));
    limit = static_cast<size_t>(*l);
  }
  std::string after;
  std::optional<int64_t> at;  // the version every page shows; nullopt: the latest
  if (req.has_param("continue") && !req.get_param_value("continue").empty()) {
    auto raw = Base64URLDecode(req.get_param_value("continue"));
    // Parsing with exceptions off gives a discarded value for bad JSON, and failed Base64 gives
    // null. Neither is an object, so both end in the 400 below. The type checks must come before
    // the get calls further down, which would throw on a wrong type.
    json token = raw ? json::parse(*raw, nullptr, false) : json();
    if (!token.is_object() || !token.contains("start") || !token["start"].is_string() ||
        !token.contains("rv") || !token["rv"].is_number_integer()) {
      return ReplyError(res, BadRequest("continue key is not valid: incorrect encoded start "
                                        "resourceVersion (version meta.k8s.io/v1)"));
    }
    // The token already carries the version, so a second one in the query is refused. An empty
    // value or "0" names no particular version and passes.
    std::string rv = req.has_param("resourceVersion") ? req.get_param_value("resourceVersion") : "";
    if (!rv.empty() && rv != "0") {
      return ReplyError(
          res, BadRequest("specifying resource version is not allowed when using continue"));
    }
    after = token["start"].get<std::string>();
    // Setting the version sends later pages through ListAt, which is what keeps them at the first
    // page's moment.
    at = token["rv"].get<int64_t>();
  } else {
    auto version = ListVersion(req);
    if (!version) return ReplyError(res, version.error());
    at = *version;
  }
  std::function<bool(const StoredObject&)> match;
  // Without a selector the function stays empty. The lambda refers to the local selection, so it
  // must not be kept beyond this call.
  if (!selection->Empty()) match = [&](const StoredObject& o) { return selection->Matches(o); };
  Store::Page page;
  if (at) {
    auto listed = store_->ListAt(*r.kind, r.ns, match, limit, after, *at);
    if (!listed) {
      // A non-empty start key means the request came with a continue token, and gets the message
      // about an expired token. An Exact list gets the store's own error.
      const bool continued = !after.empty();
      return ReplyError(res, continued ? ContinueExpired() : listed.error());
    }
    page = std::move(*listed);
  } else {
    page = store_->List(*r.kind, r.ns, match, limit, after);
  }
  std::string continue_token;
  // An empty next key marks the last page, which carries no token. Otherwise the token takes the
  // version of this page, so a first page read from the latest state fixes the version for the
  // pages after it.
  if (!page.next_key.empty()) {
    continue_token = Base64URLEncode(json{
        {"v", "meta.k8s.io/v1"},
        {"rv", page.resource_version},
        {"start", page.next_key}}.dump());
  }
  if (*shape == Shape::Table) {
    return Reply(res, 200, TableText(*r.kind, page.items, page.resource_version, continue_token));
  }
  json meta = {{"resourceVersion", std::to_string(page.resource_version)}};
  if (!continue_token.empty()) meta["continue"] = continue_token;
  if (page.remaining > 0) meta["remainingItemCount"] = page.remaining;
  // The items are stored as JSON text, so the body is joined from strings and nothing is parsed
  // for a plain JSON answer. Doubled braces are fmt's escape for single ones.
  std::string body = fmt::format(R"({{"apiVersion":"{}","kind":"{}","metadata":{},"items":[)",
                                 r.kind->APIVersion(), r.kind->ListKind(), meta.dump());
  size_t size = body.size();
  // Counts one comma per item, one more than needed, and the reserve adds two for the closing
  // "]}", so the appends below don't reallocate.
  for (const ObjectPtr& o : page.items) size += o->text.size() + 1;
  body.reserve(size + 2);
  for (size_t i = 0; i < page.items.size(); ++i) {
    if (i > 0) body += ',';
    body += page.items[i]->text;
  }
  body += "]}";
  if (*shape == Shape::Protobuf) {
    // The converter takes parsed JSON, so only this shape pays for parsing the joined body.
    return ReplyProtobuf(res, 200, ListToProtobuf(*r.kind, json::parse(body)));
  }
  Reply(res, 200, std::move(body));
}

}  // namespace jw::apiserver
