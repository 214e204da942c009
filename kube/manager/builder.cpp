/*
 * Turns the settings gathered by the builder into a running part of the manager: the object's type
 * is looked up in the scheme, the informer of that kind is taken from the manager's cache, and a
 * controller wired to it is handed over for Start to run.
 */
#include "kube/manager/builder.h"

#include "utils/strings/strings.h"

namespace jw::kube::manager {

std::optional<Result<GroupVersionKind>> Builder::KindOf(const Object& sample) const {
  auto kinds = mgr_.GetScheme().ObjectKinds(sample);
  if (!kinds) return Result<GroupVersionKind>(std::unexpected(kinds.error()));
  if (kinds->empty()) {
    return Result<GroupVersionKind>(
        std::unexpected(Errorf("no kind is registered for the type {}", sample.RecordName())));
  }
  return Result<GroupVersionKind>(kinds->front());
}

Result<void> Builder::Complete(std::shared_ptr<controller::Reconciler> reconciler) {
  if (!reconciler) return Fail("must provide a non-nil Reconciler");
  if (!for_kind_) return Fail("must provide an object for reconciliation");
  if (!*for_kind_) return Fail(for_kind_->error());
  const GroupVersionKind& gvk = **for_kind_;
  auto informer = mgr_.GetCache().GetInformerForKind(gvk);
  if (!informer) return Fail(informer.error());

  std::string name = name_;
  if (name.empty()) {
    name = AsciiLower(gvk.Kind);
  }
  // The options, predicates and channels are moved out from here on, so one Builder completes one
  // controller.
  auto ctrl = std::make_unique<controller::Controller>(
      name, std::move(reconciler), std::move(options_), mgr_.GetLogger(), &mgr_.GetMetrics());
  ctrl->Watch(**informer, std::move(for_predicates_));
  for (auto& channel : channels_) ctrl->WatchChannel(std::move(channel));
  mgr_.Add(std::move(ctrl));
  return {};
}

}  // namespace jw::kube::manager
