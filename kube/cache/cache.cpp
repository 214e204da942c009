/*
 * Keeps one informer per kind and answers reads from its store. Informers are created on demand
 * and started by Run, or at once if Run has already begun. They stay in informers_ until the cache
 * is destroyed, so a raw pointer to one remains usable after mu_ is released, and waits for a sync
 * happen outside that lock. Get and List fail before Run; after that they wait for the first list
 * of the kind.
 */
#include "kube/cache/cache.h"

#include <algorithm>

#include "kube/errors/status.h"

namespace jw::kube::cache {

Cache::Cache(std::shared_ptr<rest::RESTClient> client, const Scheme& scheme, CacheOptions options)
    : client_(std::move(client)), scheme_(scheme), options_(std::move(options)) {}

// The informer threads use informers held by this object, so they are stopped before any member is
// destroyed.
Cache::~Cache() {
  StopInformers();
}

Result<Informer*> Cache::GetInformer(const Object& sample) {
  auto kinds = scheme_.ObjectKinds(sample);
  if (!kinds) return Fail(kinds.error());
  if (kinds->empty())
    return Fail(Errorf("no kind is registered for the type {}", sample.RecordName()));
  // A type registered under several kinds gets the informer of the first one.
  return GetInformerForKind(kinds->front());
}

Result<Informer*> Cache::GetInformerForKind(const GroupVersionKind& gvk) {
  std::lock_guard lock(mu_);
  if (auto it = informers_.find(gvk); it != informers_.end()) return it->second.get();

  auto resource = scheme_.ResourceFor(gvk);
  if (!resource) return Fail(resource.error());
  // Creates a trial object so that a kind the scheme cannot build fails here; the factory below
  // dereferences its result unchecked.
  if (auto probe = scheme_.NewObject(gvk); !probe) return Fail(probe.error());
  InformerOptions opts = options_.informer;
  opts.resource = *resource;
  // Holds a pointer to the scheme, which must therefore outlive the informer.
  opts.new_object = [scheme = &scheme_, gvk] { return std::move(*scheme->NewObject(gvk)); };
  opts.namespace_name = options_.namespace_name;
  if (auto it = options_.label_selectors.find(gvk); it != options_.label_selectors.end()) {
    opts.label_selector = it->second;
  }
  if (options_.metrics != nullptr) {
    opts.undecodable =
        &options_.metrics
             ->NewCounterVec("informer_undecodable_objects_total",
                             "Objects from the API server that did not decode and were skipped",
                             {"resource"})
             .WithLabelValues(
                 {GroupResource{resource->Resource.Group, resource->Resource.Resource}.String()});
  }
  auto informer = std::make_unique<Informer>(client_, std::move(opts));
  Informer* raw = informer.get();
  informers_.emplace(gvk, std::move(informer));
  if (started_) StartLocked(*raw);
  return raw;
}

Result<void> Cache::Run(std::stop_token stop) {
  {
    std::lock_guard lock(mu_);
    if (started_) return Fail("the cache runs already");
    // Set under the same hold of mu_ as the loop, so each informer is started once: here if it is
    // already in the map, otherwise by GetInformerForKind.
    started_ = true;
    for (auto& [gvk, informer] : informers_) StartLocked(*informer);
  }
  task::WaitUntilStopped(stop);
  StopInformers();
  return {};
}

void Cache::StartLocked(Informer& informer) {
  informer_tasks_.Go("informer", [&informer](std::stop_token stop) -> Result<void> {
    informer.Run(stop);
    return {};
  });
}

void Cache::StopInformers() {
  // Fired first, so that reads blocked in SyncedInformer give up.
  stop_.request_stop();
  (void)informer_tasks_.Stop();  // informers never fail
}

bool Cache::WaitForCacheSync(std::stop_token stop, std::chrono::steady_clock::time_point deadline) {
  std::vector<Informer*> all;
  {
    std::lock_guard lock(mu_);
    // Informers created after this copy are not waited for.
    for (auto& [gvk, informer] : informers_) all.push_back(informer.get());
  }
  for (Informer* informer : all) {
    // The deadline is one point in time shared by all: if it is 10 s away and the first informer
    // takes 7 s, the next has 3 s left.
    if (!informer->WaitForSync(stop, deadline)) return false;
  }
  return true;
}

std::chrono::nanoseconds Cache::LongestSilence() const {
  std::lock_guard lock(mu_);
  std::chrono::nanoseconds longest{0};
  if (!started_) return longest;
  for (const auto& [gvk, informer] : informers_) {
    auto silence = informer->options().clock->Now() - informer->LastHeard();
    // Takes the maximum, so one silent informer shows even among busy ones: silences of 2 s and 40
    // s give 40 s.
    longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(silence));
  }
  return longest;
}

void Cache::Observe(const GroupVersionKind& gvk, ObjectPtr written) {
  Informer* informer = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = informers_.find(gvk);
    if (it == informers_.end()) return;
    informer = it->second.get();
  }
  informer->Observe(std::move(written));
}

Result<Informer*> Cache::SyncedInformer(const GroupVersionKind& gvk) {
  {
    std::lock_guard lock(mu_);
    // Checked before the lookup, so a read before Run creates no informer.
    if (!started_) return Fail(ErrCacheNotStarted);
  }
  auto informer = GetInformerForKind(gvk);
  if (!informer) return informer;
  // HasSynced comes first, so a synced kind is still served after stop_ has fired.
  if (!(*informer)->HasSynced() && !(*informer)->WaitForSync(stop_.get_token())) {
    return Fail(ErrCacheNotStarted);
  }
  return informer;
}

Result<ObjectPtr> Cache::Get(const GroupVersionKind& gvk, const NamespacedName& key) {
  auto informer = SyncedInformer(gvk);
  if (!informer) return Fail(informer.error());
  if (ObjectPtr obj = (*informer)->store().Get(KeyOf(key))) return obj;
  const GroupVersionResource& gvr = (*informer)->options().resource.Resource;
  return Fail(NewNotFound(GroupResource{gvr.Group, gvr.Resource}, key.Name));
}

Result<std::vector<ObjectPtr>> Cache::List(const GroupVersionKind& gvk, std::string_view ns) {
  auto informer = SyncedInformer(gvk);
  if (!informer) return Fail(informer.error());
  return (*informer)->store().List(ns);
}

}  // namespace jw::kube::cache
