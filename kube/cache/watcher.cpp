/*
 * Turns list pages and watch events into steps, one per call of Next, which dispatches on the
 * variant in state_ to the matching Advance. Pages are split into raw item texts, and these, like
 * the objects of watch events, go through DecodeOrSkip. Two members outlive the single states:
 * resource_version_, where the next watch starts, and watch_failures_, which decides between
 * watching again and listing again. Assigning state_ destroys the old state along with its stream
 * or collected objects, so a handler must take what it needs out of its state first.
 */
#include "kube/cache/watcher.h"

#include <nlohmann/json.hpp>
#include <random>

#include "kube/errors/status.h"
#include "utils/record/json_reader.h"

namespace jw::kube::cache {
namespace {

// A watch that ends this soon without an event counts as a failure, so that
// a server closing every watch at once cannot make us spin.
constexpr auto kHealthyWatch = std::chrono::seconds(1);

// "namespace/name" of an object as the server sent it, for logs.
std::string NameOf(const nlohmann::json& json) {
  // The placeholders keep the log line useful for any input: text that is not JSON parses to a
  // discarded value, which is not an object either.
  if (!json.is_object()) return "<not an object>";
  auto meta = json.find("metadata");
  if (meta == json.end() || !meta->is_object()) return "<no metadata>";
  auto text = [&](const char* key) {
    auto it = meta->find(key);
    return it != meta->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string ns = text("namespace"), name = text("name");
  return ns.empty() ? name : ns + "/" + name;
}

// A list page read in one pass, without a document: the items stay views of
// their text in the page, for the decoder to read once.
struct PageParts {
  // These views point into the text given to SplitPage, so that text must outlive them; the two
  // strings are copies.
  std::vector<std::string_view> items;
  std::string continue_token;
  std::string resource_version;
};

// The string members "continue" and "resourceVersion" of the list's metadata.
Result<void> ReadListMetadata(record::Reader& reader, PageParts& parts) {
  // Metadata of another type leaves both strings empty, and an empty continue token makes this the
  // last page.
  if (reader.Peek() != record::JsonKind::kObject) return reader.Skip();
  if (auto ok = reader.BeginObject(); !ok) return ok;
  for (std::string_view key;;) {
    auto more = reader.NextMember(key);
    if (!more) return Fail(more.error());
    if (!*more) return {};
    // Members that are unknown or not strings are skipped whole. With "continue":7 the token stays
    // empty, and a "continue" nested inside another member is not picked up.
    std::string* field = key == "continue"          ? &parts.continue_token
                         : key == "resourceVersion" ? &parts.resource_version
                                                    : nullptr;
    auto ok = field != nullptr && reader.Peek() == record::JsonKind::kString
                  ? reader.ReadString(*field)
                  : reader.Skip();
    if (!ok) return ok;
  }
}

Result<void> ReadItems(record::Reader& reader, PageParts& parts) {
  // Should a page repeat its items member, the later array replaces the earlier one instead of
  // adding to it.
  parts.items.clear();
  if (auto ok = reader.BeginArray(); !ok) return ok;
  for (;;) {
    auto more = reader.NextElement();
    if (!more) return Fail(more.error());
    if (!*more) return {};
    auto item = reader.ReadRaw();
    if (!item) return Fail(item.error());
    parts.items.push_back(*item);
  }
}

// A null items member is an empty page, as the server writes an empty list;
// one of another type is skipped and the page refused.
Result<PageParts> SplitPage(std::string_view text) {
  record::Reader reader(text);
  PageParts parts;
  bool has_items = false;
  // Reading sits in a lambda so that every syntax error, wherever it arises, gets the same
  // "invalid list answer" prefix below.
  auto read = [&]() -> Result<void> {
    if (reader.Peek() != record::JsonKind::kObject) return Fail(reader.SyntaxError("a list"));
    if (auto ok = reader.BeginObject(); !ok) return ok;
    for (std::string_view key;;) {
      auto more = reader.NextMember(key);
      if (!more) return Fail(more.error());
      if (!*more) break;
      Result<void> ok;
      if (key == "metadata") {
        ok = ReadListMetadata(reader, parts);
      } else if (key == "items" && reader.Peek() == record::JsonKind::kArray) {
        has_items = true;
        ok = ReadItems(reader, parts);
      } else if (key == "items" && reader.Peek() == record::JsonKind::kNull) {
        has_items = true;
        parts.items.clear();
        ok = reader.ReadNull();
      } else {
        ok = reader.Skip();
      }
      if (!ok) return ok;
    }
    // Text after the closing brace is an error too, so a page followed by trailing characters is
    // refused.
    return reader.Finish();
  };
  if (auto ok = read(); !ok) return Fail(Errorf("invalid list answer: {}", ok.error()));
  // An empty vector cannot tell "items":[] from a missing member; the flag can, and keeps a wrong
  // answer from passing as an empty list.
  if (!has_items) return Fail("list answer without an items array");
  return parts;
}

// An object's resource version, if it has a readable one: of an object that
// did not decode, or of a bookmark.
std::string ResourceVersionOf(const nlohmann::json& json) {
  // Empty means no readable version; callers then keep the version they have.
  if (!json.is_object()) return {};
  auto meta = json.find("metadata");
  if (meta == json.end() || !meta->is_object()) return {};
  auto rv = meta->find("resourceVersion");
  return rv != meta->end() && rv->is_string() ? rv->get<std::string>() : std::string();
}

}  // namespace

Watcher::Watcher(std::shared_ptr<ListWatch> list_watch, WatcherOptions options)
    : list_watch_(std::move(list_watch)), options_(std::move(options)) {}

std::string_view Watcher::StateName() const {
  // Indexed by the variant's position, so the order must match the alternatives of State: index 2
  // is Listed, "listed".
  constexpr std::string_view kNames[] = {"empty", "listing", "listed", "watching"};
  return kNames[state_.index()];
}

Watcher::Step Watcher::Next(std::stop_token stop) {
  if (stop.stop_requested()) return {};
  return std::visit(
      [&](auto& state) {
        using S = std::decay_t<decltype(state)>;
        // Listing and Watching hold progress and are passed by reference; the other two are empty,
        // so a fresh value serves.
        if constexpr (std::is_same_v<S, Listing> || std::is_same_v<S, Watching>) {
          return Advance(state, stop);
        } else {
          return Advance(S{}, stop);
        }
      },
      state_);
}

Watcher::Step Watcher::Advance(Empty, std::stop_token) {
  options_.logger.Debug("listing");
  state_ = Listing{};
  return {};
}

Watcher::Step Watcher::Advance(Listing& state, std::stop_token stop) {
  rest::ListOptions opts;
  opts.label_selector = options_.label_selector;
  opts.limit = options_.page_size;
  opts.continue_token = state.continue_token;
  // A failed page leaves the token and the collected objects in place, so the next step asks for
  // the same page again. Only an expired token drops them.
  auto page = list_watch_->List(opts, stop);
  if (!page) {
    if (stop.stop_requested()) return {};
    if (!state.continue_token.empty() && IsGone(page.error())) {
      // The continue token expired between pages: start the list over.
      options_.logger.Info("list continuation expired, listing again");
      state_ = Empty{};
      return {.error = page.error()};
    }
    options_.logger.Warn("failed to list", "error", page.error());
    return {.error = page.error()};
  }
  Result<PageParts> parts = SplitPage(*page);
  if (!parts) {
    options_.logger.Warn("failed to list", "error", parts.error());
    return {.error = parts.error()};
  }
  state.objects.reserve(state.objects.size() + parts->items.size());
  for (std::string_view item : parts->items) {
    if (ObjectPtr obj = DecodeOrSkip(item, "list")) state.objects.push_back(std::move(obj));
  }
  // More pages follow, so the state stays Listing and resource_version_ is untouched. It is taken
  // from the last page: pages of 2 and 1 objects give one Relisted of 3.
  if (!parts->continue_token.empty()) {
    state.continue_token = std::move(parts->continue_token);
    return {.heard = true};
  }
  resource_version_ = std::move(parts->resource_version);
  options_.logger.Debug("listed", "objects", state.objects.size(), "resourceVersion",
                        resource_version_);
  // The objects must leave the state before Listed replaces it below.
  Relisted listed{std::move(state.objects)};
  watch_failures_ = 0;
  state_ = Listed{};
  return {.event = std::move(listed), .healthy = true, .heard = true};
}

Watcher::Step Watcher::Advance(Listed, std::stop_token stop) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  auto min = options_.min_watch_timeout.count();
  rest::WatchOptions opts;
  opts.resource_version = resource_version_;
  opts.allow_watch_bookmarks = true;
  opts.label_selector = options_.label_selector;
  // The random part spreads out the ends of watches opened together: a minimum of 300 and a draw
  // of 120 ask for 420 seconds.
  opts.timeout_seconds = min + std::uniform_int_distribution<std::int64_t>(0, min)(rng);
  auto stream = list_watch_->Watch(opts, stop);
  if (!stream) {
    if (stop.stop_requested()) return {};
    // Tested before the general failure, since retrying with a version the server has dropped
    // would fail again.
    if (IsGone(stream.error())) return Expired(stream.error());
    options_.logger.Warn("failed to watch", "error", stream.error());
    return WatchFailed(stream.error());
  }
  // The age counts from here, so time spent opening the watch does not make it look long-lived.
  state_ = Watching{std::move(*stream), options_.clock->Now()};
  return {};
}

Watcher::Step Watcher::Advance(Watching& state, std::stop_token stop) {
  auto event = state.stream->Next(stop);
  // An event that arrives together with a stop is dropped before resource_version_ moves, so the
  // version still names what was handled last.
  if (stop.stop_requested()) return {};
  // Both conditions are needed: a quiet watch closed after 60 seconds is normal, one dropped after
  // 10 ms without an event is a failure.
  bool short_lived = !state.saw_event && options_.clock->Now() - state.opened < kHealthyWatch;
  if (!event) {
    options_.logger.Debug("watch dropped", "error", event.error(), "resourceVersion",
                          resource_version_);
    if (short_lived) return WatchFailed(event.error());
    // Resumes without an error, hence without a back-off. The failure count stays as it is,
    // whereas an orderly close below resets it.
    state_ = Listed{};
    return {};
  }
  if (!event->has_value()) {
    options_.logger.Debug("watch closed", "resourceVersion", resource_version_);
    if (short_lived) return WatchFailed(Error("the watch ended before its first event"));
    watch_failures_ = 0;
    state_ = Listed{};
    return {.healthy = true, .heard = true};
  }
  rest::WatchEvent& ev = **event;
  // An error event counts as a failure however long the watch has lasted, even after good events.
  if (ev.type == rest::WatchEventType::Error) {
    Error err = ev.error.value_or(Error("watch error event without status"));
    if (IsGone(err)) return Expired(err);
    options_.logger.Warn("watch error", "error", err);
    return WatchFailed(err);
  }
  // Any event, bookmarks included, shows the watch is healthy.
  const bool first_event = !state.saw_event;
  // Only the first event reports healthy, so the back-off ends once per watch.
  if (first_event) {
    state.saw_event = true;
    watch_failures_ = 0;
  }
  if (ev.type == rest::WatchEventType::Bookmark) {
    // A bookmark holds little more than its version: a document is cheap.
    std::string version =
        ResourceVersionOf(nlohmann::json::parse(ev.object, nullptr, /*allow_exceptions=*/false));
    if (!version.empty()) resource_version_ = std::move(version);
    return {.healthy = first_event, .heard = true};
  }
  std::string skipped_version;
  ObjectPtr obj = DecodeOrSkip(ev.object, "watch", &skipped_version);
  if (!obj) {
    // Skipped; the watch goes on past it.
    if (!skipped_version.empty()) resource_version_ = skipped_version;
    return {.healthy = first_event, .heard = true};
  }
  // Read before the object is moved into the event below. Added and Modified both end as Applied.
  resource_version_ = obj->GetResourceVersion();
  if (ev.type == rest::WatchEventType::Deleted) {
    return {.event = Deleted{std::move(obj)}, .healthy = first_event, .heard = true};
  }
  return {.event = Applied{std::move(obj)}, .healthy = first_event, .heard = true};
}

Watcher::Step Watcher::WatchFailed(Error error) {
  // With a limit of 3, the first and second failure go back to Listed and the third to Empty, with
  // the count at zero again.
  if (++watch_failures_ >= options_.relist_after_watch_failures) {
    options_.logger.Info("watch failing repeatedly, listing again", "failures", watch_failures_,
                         "resourceVersion", resource_version_);
    watch_failures_ = 0;
    state_ = Empty{};
  } else {
    state_ = Listed{};
  }
  return {.error = std::move(error)};
}

Watcher::Step Watcher::Expired(Error error) {
  options_.logger.Info("resource version too old, listing again", "resourceVersion",
                       resource_version_);
  // An expired version needs a new list at once, so it bypasses the count. The old version stays
  // readable until that list completes.
  watch_failures_ = 0;
  state_ = Empty{};
  return {.error = std::move(error)};
}

ObjectPtr Watcher::DecodeOrSkip(std::string_view text, std::string_view where,
                                std::string* skipped_version) {
  // The decode option must be set, as calling an empty std::function throws.
  auto obj = options_.decode(text);
  if (obj) return std::move(*obj);
  // Rare: a document only to name what was skipped.
  nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  options_.logger.Error("skipping an object that does not decode", "object", NameOf(json), "from",
                        where, "error", obj.error());
  if (options_.undecodable != nullptr) options_.undecodable->Inc();
  if (skipped_version != nullptr) *skipped_version = ResourceVersionOf(json);
  return nullptr;
}

}  // namespace jw::kube::cache
