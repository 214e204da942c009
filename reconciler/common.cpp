/*
 * Turns a failed reconciliation step into a recorded status and an answer for the framework, and
 * carries out the reconcilers' writes. Updates pass through WriteIfChanged, which answers whether
 * the server was really written to; Refresh uses that answer to decide whether the caller's before
 * copy is renewed. HandleStep writes the status the same way but compares with a copy of its own,
 * so the caller's before copy stays as it was. A dry run goes as far as the log and then counts as
 * nothing written.
 */
#include "reconciler/common.h"

#include <memory>

#include "kube/errors/status.h"
#include "reconciler/helpers.h"
#include "reconciler/object.h"

namespace jw::reconciler {

namespace v1 = apis::service::v1;

kube::controller::ReconcileResult StepOutcome::ReconcileResult() const {
  switch (kind_) {
    case Kind::kRequeueAfter:
      if (delay_ > std::chrono::nanoseconds::zero()) return {.RequeueAfter = delay_};
      return {};
    case Kind::kBackOff:
      return {.Requeue = true};
    case Kind::kContinue:
    case Kind::kDone:
      return {};
  }
  // Each kind returns above. The switch has no default, so a compiler can warn when a new kind is
  // not handled.
  return {};
}

// The order of the checks matters when an error wraps several causes: the ones that leave the
// status alone come first, so ErrNotLeaseHolder wins over ErrWaiting.
Result<StepOutcome> CommonReconciler::HandleStep(
    const log::Logger& logger, Object& obj, const Result<StepOutcome>& step,
    const BeforeStatusUpdateFunc& before_status_update) const {
  if (step) return *step;
  const Error& err = step.error();
  // Never stored: there is no status to record it in.
  if (Identifiers(obj).UID.empty()) return StepOutcome::Done(err.Message());
  if (Is(err, ErrNotLeaseHolder)) return Fail(err);
  if (IsAPIError(err)) {
    Log.Warn("temporary api error", "error", err);
    logger.Error("reconcile api error", "error", err);
    return Fail(err);
  }

  // Copied before phase and reason are set, so the comparison sees only what changes from here on,
  // the hook's changes included. What the step itself changed earlier is in both copies and causes
  // no write alone.
  std::unique_ptr<kube::Object> before = obj.DeepCopyObject();
  bool waiting = Is(err, ErrWaiting);
  v1::CommonStatus& status = obj.CommonStatus();
  status.Phase = waiting ? v1::PhaseWaiting : v1::PhaseError;
  status.Reason = err.Message();
  // The hook runs with phase and reason already set. If it fails with "cleanup failed" on a step
  // waiting with "no endpoint yet", the phase becomes error and the reason "cleanup failed: no
  // endpoint yet". `waiting` keeps its value, so the answer still follows the step's error.
  if (before_status_update) {
    if (auto hook = before_status_update(); !hook) {
      status.Phase = v1::PhaseError;
      status.Reason = fmt::format("{}: {}", hook.error().Message(), err.Message());
    }
  }
  // Only an error enters this branch. An answer of false, as when the same failure was recorded
  // before, counts as success.
  if (auto written = WriteIfChanged(Write::Status, obj, *before); !written) {
    if (Is(written.error(), ErrNotLeaseHolder)) return Fail(written.error());
    // The retry meets the step's failure again and records it then.
    if (IsAPIError(written.error())) {
      Log.Warn("temporary api error", "error", written.error());
      return Fail(err);
    }
    // The status was not stored, so even a waiting step answers with an error here and is tried
    // again.
    logger.Error("unable to update status", "error", written.error());
    return Fail(written.error());
  }
  if (waiting) {
    logger.Info("reconciler waiting", "error", err);
  } else {
    logger.Error("reconciler error", "error", err);
  }
  if (waiting || Is(err, ErrStopReconcile)) return StepOutcome::Done(err.Message());
  return Fail(err);
}

void CommonReconciler::LogWrite(std::string_view message, const kube::Object& obj,
                                const kube::Object& before, std::vector<std::string> diff) const {
  log::Logger logger = Log.With("resource", ResourceText(obj));
  if (!ClearDebugFields) {
    logger.Info(message, "diff", diff);
  } else {
    // ClearDebugFields changes its argument and `obj` is still to be written, so copies are
    // cleared. Clearing both sides makes the hidden fields equal, and they drop out of the
    // difference.
    std::unique_ptr<kube::Object> shown = obj.DeepCopyObject();
    std::unique_ptr<kube::Object> shown_before = before.DeepCopyObject();
    ClearDebugFields(*shown);
    ClearDebugFields(*shown_before);
    std::vector<std::string> public_diff = shown->Diff(*shown_before);
    logger.Info(message, "diff", public_diff);
    // Logged only when clearing hid something; otherwise it would repeat the line above.
    if (public_diff != diff) logger.Debug(message, "diff", diff);
  }
  if (logger.Enabled(log::LevelTrace)) {
    logger.Trace(message, "contents", std::vector<std::string>{obj.ContentsLine()});
  }
}

// The order counts: an unchanged object succeeds even without the lease, a refused write is not
// logged as an update, and a dry run still logs its differences.
Result<bool> CommonReconciler::WriteIfChanged(Write what, kube::Object& obj,
                                              const kube::Object& before) const {
  std::vector<std::string> diff = obj.Diff(before);
  if (diff.empty()) return false;
  if (MayAct && !MayAct()) return Fail(ErrNotLeaseHolder);
  std::string_view message = what == Write::Status ? "update resource status" : "update resource";
  LogWrite(message, obj, before, std::move(diff));
  if (DryRun) return false;
  auto written = what == Write::Status ? Client->UpdateStatus(obj) : Client->Update(obj);
  if (!written) {
    Error err =
        NewObjectError(what == Write::Status ? "unable to update status" : "unable to update", obj,
                       written.error());
    // The conflict test needs the client's own error, while the callback gets the one that names
    // the object. It must run before `err` is moved away.
    if (OnWriteFailed && !kube::IsConflict(written.error())) OnWriteFailed(obj, err);
    return Fail(std::move(err));
  }
  return true;
}

// For objects known only as kube::Object; concrete types match the template in the header better.
Result<void> CommonReconciler::Update(kube::Object& obj, kube::Object& before) const {
  return Refresh(WriteIfChanged(Write::Object, obj, before), obj, before);
}

Result<void> CommonReconciler::UpdateStatus(kube::Object& obj, kube::Object& before) const {
  return Refresh(WriteIfChanged(Write::Status, obj, before), obj, before);
}

Result<bool> CommonReconciler::CreateObject(kube::Object& obj) const {
  if (obj.GetGroupVersionKind().Empty()) {
    auto gvk = GetGroupVersionKind(obj);
    if (!gvk) {
      return Fail(Errorf("GroupVersionKind empty and {}: {}", gvk.error(), obj.String()));
    }
    obj.SetGroupVersionKind(*gvk);
  }
  log::Logger logger = Log.With("resource", ResourceText(obj));
  logger.Info("create resource");
  if (logger.Enabled(log::LevelTrace)) {
    logger.Trace("create resource", "contents", std::vector<std::string>{obj.ContentsLine()});
  }
  // Answering false keeps Refresh from touching the before copy, as nothing was stored.
  if (DryRun) return false;
  if (auto created = Client->Create(obj); !created) {
    return Fail(NewObjectError("unable to create", obj, created.error()));
  }
  return true;
}

Result<void> CommonReconciler::Create(kube::Object& obj, kube::Object& before) const {
  return Refresh(CreateObject(obj), obj, before);
}

Result<void> CommonReconciler::Upsert(kube::Object& obj, kube::Object& before) const {
  // The server assigns the UID on creation, so an empty one means that the object was never
  // stored.
  if (!obj.GetUID().empty()) return Update(obj, before);
  return Create(obj, before);
}

Result<void> CommonReconciler::Delete(const kube::Object& obj) const {
  Log.Info("delete resource", "resource", ResourceText(obj));
  if (DryRun) return {};
  if (auto deleted = Client->Delete(obj); !deleted) {
    return Fail(NewObjectError("unable to delete", obj, deleted.error()));
  }
  return {};
}

// Exactly one kind must remain before front() is read: none leaves nothing to read, and with
// several the choice would be arbitrary.
Result<kube::GroupVersionKind> CommonReconciler::GetGroupVersionKind(
    const kube::Object& obj) const {
  if (Scheme == nullptr) return Fail(ErrNoGroupVersionKind);
  auto kinds = Scheme->ObjectKinds(obj);
  if (!kinds) return Fail(kinds.error());
  if (kinds->empty()) return Fail(ErrNoGroupVersionKind);
  if (kinds->size() > 1) return Fail(ErrMultipleGroupVersionKinds);
  return kinds->front();
}

}  // namespace jw::reconciler
