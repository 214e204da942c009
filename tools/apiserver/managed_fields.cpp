/*
 * Works out which fields a write changed and keeps the record of their owners in the object.
 * RecordWrite takes the tracked part of the old and the new object, lets DiffFields turn the two
 * into a changed and a removed set, and applies both sets to the entries with SubtractFields and
 * UnionFields. The sets are nested JSON in which an empty object marks a field owned whole, so an
 * empty member and an absent one mean different things. No state is kept between calls; the
 * entries travel inside the object's own metadata.
 */
#include "tools/apiserver/managed_fields.h"

#include <algorithm>
#include <tuple>

namespace jw::apiserver {

using nlohmann::json;

namespace {

constexpr std::string_view kTrackedMeta[] = {"labels", "annotations", "finalizers",
                                             "ownerReferences"};

}  // namespace

json TrackedPart(const json& object, bool status, bool has_status_subresource) {
  json out = json::object();
  if (!object.is_object()) return out;
  if (status) {
    if (auto s = object.find("status"); s != object.end()) out["status"] = *s;
    return out;
  }
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    if (key == "apiVersion" || key == "kind" || key == "metadata") continue;
    if (key == "status" && has_status_subresource) continue;
    out[key] = it.value();
  }
  if (auto meta = object.find("metadata"); meta != object.end() && meta->is_object()) {
    json kept = json::object();
    for (std::string_view key : kTrackedMeta) {
      // Nulls are left out, so a label map set to null and one that is missing compare as equal.
      if (auto v = meta->find(key); v != meta->end() && !v->is_null()) kept[key] = *v;
    }
    if (!kept.empty()) out["metadata"] = std::move(kept);
  }
  return out;
}

// Walks both values by key and recurses where both sides hold objects. From {"spec":{"a":1,"b":2}}
// to {"spec":{"a":1,"c":3}} it yields changed {"f:spec":{"f:c":{}}} and removed
// {"f:spec":{"f:b":{}}}.
void DiffFields(const json& before, const json& after, json& changed, json& removed) {
  for (auto it = after.begin(); it != after.end(); ++it) {
    const std::string key = "f:" + it.key();
    auto old = before.is_object() ? before.find(it.key()) : before.end();
    bool had = before.is_object() && old != before.end();
    if (had && *old == it.value()) continue;
    // An object emptied by the write does not come here: it is recorded below as one whole field,
    // which in RecordWrite also displaces whatever was owned under it.
    if (had && old->is_object() && it->is_object() && !it->empty()) {
      json sub_changed = json::object(), sub_removed = json::object();
      DiffFields(*old, *it, sub_changed, sub_removed);
      if (!sub_changed.empty()) changed[key] = std::move(sub_changed);
      if (!sub_removed.empty()) removed[key] = std::move(sub_removed);
      continue;
    }
    // A new object, or one that replaces a scalar, is spelled out down to its leaves by comparing
    // it with nothing.
    if (it->is_object() && !it->empty()) {
      json sub_changed = json::object(), unused = json::object();
      DiffFields(json::object(), *it, sub_changed, unused);
      changed[key] = std::move(sub_changed);
    } else {
      changed[key] = json::object();
    }
  }
  if (!before.is_object()) return;
  for (auto it = before.begin(); it != before.end(); ++it) {
    if (!after.contains(it.key())) removed["f:" + it.key()] = json::object();
  }
}

void UnionFields(json& a, const json& b) {
  for (auto it = b.begin(); it != b.end(); ++it) {
    auto own = a.find(it.key());
    // A whole field on either side has no members to merge, so the form in b replaces the one in
    // a.
    if (own == a.end() || it->empty() || own->empty()) {
      a[it.key()] = it.value();
    } else {
      UnionFields(*own, *it);
    }
  }
}

void SubtractFields(json& a, const json& b) {
  for (auto it = b.begin(); it != b.end(); ++it) {
    auto own = a.find(it.key());
    if (own == a.end()) continue;
    if (it->empty() || own->empty()) {
      a.erase(own);
      continue;
    }
    SubtractFields(*own, *it);
    // Without this, a prefix whose last field went would read as a field owned whole.
    if (own->empty()) a.erase(own);
  }
}

json FieldsOf(const json& part) {
  json fields = json::object(), unused = json::object();
  DiffFields(json::object(), part, fields, unused);
  return fields;
}

void SortEntries(json& entries) {
  auto key = [](const json& e) {
    // Plain string order is enough: "Apply" sorts before "Update", and times written in one UTC
    // format sort by age.
    return std::make_tuple(e.value("operation", ""), e.value("time", ""), e.value("manager", ""),
                           e.value("apiVersion", ""), e.value("subresource", ""));
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const json& a, const json& b) { return key(a) < key(b); });
}

std::string FieldManagerOf(std::string_view field_manager, std::string_view user_agent) {
  std::string_view name = field_manager;
  if (name.empty()) name = user_agent.substr(0, user_agent.find('/'));
  return std::string(name.substr(0, kMaxManagerLength));
}

void RecordWrite(json& next, const json* before, const std::string& manager,
                 const std::string& api_version, bool status, bool has_status_subresource,
                 const std::string& now) {
  json& meta = next["metadata"];
  json entries = json::array();
  if (before != nullptr) {
    const json& old_meta = (*before)["metadata"];
    if (auto it = old_meta.find("managedFields"); it != old_meta.end() && it->is_array()) {
      entries = *it;
    }
  }
  json old_part = before ? TrackedPart(*before, status, has_status_subresource) : json::object();
  json new_part = TrackedPart(next, status, has_status_subresource);
  json changed = json::object(), removed = json::object();
  DiffFields(old_part, new_part, changed, removed);
  // Nothing tracked changed, so the old entries go back unaltered, times included. A create goes
  // on, having no old entries to keep.
  if (changed.empty() && removed.empty() && before != nullptr) {
    if (!entries.empty()) meta["managedFields"] = entries;
    return;
  }
  const std::string subresource = status ? "status" : "";
  bool found = false;
  for (json& e : entries) {
    json& fields = e["fieldsV1"];
    if (!fields.is_object()) fields = json::object();
    SubtractFields(fields, removed);
    // Just an Update entry counts as the writer's own, so an Apply entry of the same manager gives
    // up the changed fields as another manager's would.
    bool mine = e.value("manager", "") == manager && e.value("operation", "") == "Update" &&
                e.value("subresource", "") == subresource;
    if (mine) {
      UnionFields(fields, changed);
      e["time"] = now;
      e["apiVersion"] = api_version;
      found = true;
    } else {
      SubtractFields(fields, changed);
    }
  }
  if (!found && !changed.empty()) {
    json entry = {{"manager", manager}, {"operation", "Update"},    {"apiVersion", api_version},
                  {"time", now},        {"fieldsType", "FieldsV1"}, {"fieldsV1", changed}};
    if (!subresource.empty()) entry["subresource"] = subresource;
    entries.push_back(std::move(entry));
  }
  // An entry that lost its last field owns nothing and is dropped, whoever's it was.
  json kept = json::array();
  for (json& e : entries) {
    auto f = e.find("fieldsV1");
    if (f != e.end() && f->is_object() && !f->empty()) kept.push_back(std::move(e));
  }
  if (kept.empty()) {
    meta.erase("managedFields");
  } else {
    SortEntries(kept);
    meta["managedFields"] = std::move(kept);
  }
}

}  // namespace jw::apiserver
