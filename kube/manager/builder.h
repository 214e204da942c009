// Builds a controller and registers it with a manager.
//
//   auto ok = ControllerManagedBy(mgr)
//                 .Named("operation")
//                 .For<Operation>({LabelSelectorPredicate(selector)})
//                 .WatchesChannel(events)
//                 .WithOptions({.max_concurrent_reconciles = 1})
//                 .Complete(reconciler);
#pragma once

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kube/controller/controller.h"
#include "kube/manager/manager.h"

namespace jw::kube::manager {

class Builder {
 public:
  explicit Builder(Manager& mgr) : mgr_(mgr) {}

  // The controller's name (metrics, logs); default: the watched kind in lower case.
  Builder& Named(std::string name) {
    name_ = std::move(name);
    return *this;
  }
  // The kind the controller reconciles: its events, filtered by
  // `predicates`, become requests for the object itself.
  template <typename T>
  Builder& For(std::vector<controller::Predicate> predicates = {}) {
    for_kind_ = KindOf(T{});
    for_predicates_ = std::move(predicates);
    return *this;
  }
  // Every event on `channel` becomes a request for its object, unfiltered.
  Builder& WatchesChannel(std::shared_ptr<controller::Channel<controller::GenericEvent>> channel) {
    channels_.push_back(std::move(channel));
    return *this;
  }
  Builder& WithOptions(controller::Options options) {
    options_ = std::move(options);
    return *this;
  }

  // Creates the controller, wires its watches and hands it to the manager.
  Result<void> Complete(std::shared_ptr<controller::Reconciler> reconciler);

 private:
  std::optional<Result<GroupVersionKind>> KindOf(const Object& sample) const;

  Manager& mgr_;
  std::string name_;
  std::optional<Result<GroupVersionKind>> for_kind_;
  std::vector<controller::Predicate> for_predicates_;
  std::vector<std::shared_ptr<controller::Channel<controller::GenericEvent>>> channels_;
  controller::Options options_;
};

inline Builder ControllerManagedBy(Manager& mgr) { return Builder(mgr); }

}  // namespace jw::kube::manager
