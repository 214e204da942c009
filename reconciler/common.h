// The common reconciler: what every reconciler of service resources embeds.
//
// It holds the client, the logger, the type registry and two switches, and
// gives every reconciler the same handling of a failed step (HandleStep) and
// the same writes with change detection (Create, Update, UpdateStatus,
// Upsert, Delete): a write happens only when the object differs from its
// before copy, is logged with its differences, and refreshes the before copy.
//
// A step answers what it decided (a StepOutcome) or fails with an error;
// only failures go through HandleStep:
//
//   Operation op, before;
//   if (auto ok = r.GetWithCopy(req, op, before); !ok) ...
//   Result<StepOutcome> step = stepDoSomething(op);
//   if (!step) step = r.HandleStep(logger, op, step);  // recorded (kDone), or the error
//   if (!step) return Fail(step.error());               // the framework retries
//   if (step->kind() != StepOutcome::Kind::kContinue) return step->ReconcileResult();
//   ...
//   r.UpdateStatus(op, before);                          // writes only if something changed
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "apis/service/v1/status.h"
#include "kube/client/client.h"
#include "kube/controller/reconciler.h"
#include "kube/meta/group_version.h"
#include "kube/meta/object.h"
#include "kube/scheme/scheme.h"
#include "kube/types/namespaced_name.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::reconciler {

// A resource the toolkit handles: object metadata, deep copies and a
// mutable CommonStatus (attached when missing).
using Object = apis::service::v1::StatusObject;

// What a step decided when it did not fail. A step that fails returns its
// error instead, so an error always means failure and carries its cause.
class StepOutcome {
 public:
  enum class Kind {
    kContinue,      // go on with the next step
    kDone,          // nothing more to do now; the reconciliation ends quietly
    kRequeueAfter,  // the reconciliation ends and comes back after delay()
    kBackOff,       // the reconciliation ends and comes back after the request's back-off
  };

  static StepOutcome Continue() { return StepOutcome(Kind::kContinue, {}, {}); }
  // `reason` says why there is nothing to do ("operation cancelled"); it is
  // for the logs.
  static StepOutcome Done(std::string reason) {
    return StepOutcome(Kind::kDone, std::move(reason), {});
  }
  // A delay of zero or less ends the reconciliation without a timed requeue.
  static StepOutcome RequeueAfter(std::chrono::nanoseconds delay) {
    return StepOutcome(Kind::kRequeueAfter, {}, delay);
  }
  // For a step that logged why it must try again: no status is written, and
  // the framework's back-off spaces the attempts.
  static StepOutcome BackOff() { return StepOutcome(Kind::kBackOff, {}, {}); }

  Kind kind() const { return kind_; }
  const std::string& reason() const { return reason_; }
  std::chrono::nanoseconds delay() const { return delay_; }

  // The framework's answer when the reconciliation ends with this outcome:
  // a requeue after a positive delay, a requeue after the back-off, or
  // nothing (continue and done: wait for the next event).
  kube::controller::ReconcileResult ReconcileResult() const;

 private:
  StepOutcome(Kind kind, std::string reason, std::chrono::nanoseconds delay)
      : kind_(kind), reason_(std::move(reason)), delay_(delay) {}

  Kind kind_;
  std::string reason_;
  std::chrono::nanoseconds delay_;
};

// The two sentinels a failed step may wrap, recognised by HandleStep
// anywhere in its chain: part of the reconciler's contract for the steps of
// every reconciler built on it. (The Operation reconciler's own steps answer
// a StepOutcome instead.)
//
// The step waits for a condition: HandleStep records phase "waiting" and
// reports no error to the framework. Wrap it: Errorf("no endpoint yet: {}", ErrWaiting).
inline const Error ErrWaiting = Error::Sentinel("");
// The reconciliation has nothing more to do: HandleStep records phase
// "error" and reports no error.
inline const Error ErrStopReconcile = Error::Sentinel("");

// A write or start refused because this process may not act now: it does
// not hold its lease, or has not renewed it in time (MayAct). Nothing was
// written; the reconciliation is tried again later.
inline const Error ErrNotLeaseHolder =
    Error::Sentinel("not acting: the lease is not held or was not renewed in time");

// Found by GetGroupVersionKind.
inline const Error ErrNoGroupVersionKind = Error::Sentinel("no GroupVersionKind found");
inline const Error ErrMultipleGroupVersionKinds =
    Error::Sentinel("multiple GroupVersionKind found");

// A kind whose objects copy by assignment (Operation, not an interface).
template <typename T>
concept ConcreteObject =
    std::derived_from<T, kube::Object> && !std::is_abstract_v<T> && std::is_copy_assignable_v<T>;

// An optional hook of HandleStep, run before the status is written.
using BeforeStatusUpdateFunc = std::function<Result<void>()>;

// Client, Log, Scheme, Requeue and DryRun, the client's operations offered
// below and the writes Create, Update, UpdateStatus, Upsert and Delete are
// the reconciler's contract with every reconciler built on it, used or not
// by the Operation reconciler (which leaves Scheme unset, never creates and
// never dry-runs).
struct CommonReconciler {
  kube::client::Client* Client = nullptr;  // reads from the cache, writes to the server
  log::Logger Log = log::Framework();
  const kube::Scheme* Scheme = nullptr;  // only for Create of an object without kind
  std::chrono::nanoseconds Requeue{0};   // for reconcilers that want an interval; unread here
  bool DryRun = false;                   // log the writes, write nothing
  // Clears the fields that may carry secrets (results of a run). Writes then
  // log at info level the differences without them, and the full
  // differences at debug level.
  std::function<void(kube::Object&)> ClearDebugFields;
  // Asked right before every write: false refuses it with ErrNotLeaseHolder.
  // Empty: always allowed.
  std::function<bool()> MayAct;
  // Told of every write of an object or its status that the server refused
  // for another reason than a conflict (which the retry resolves), with the
  // error the write returns; may be empty.
  std::function<void(const kube::Object&, const Error&)> OnWriteFailed;

  // Decides what a step's failure means. A step that did not fail keeps its
  // outcome. A failure ends the reconciliation: quietly (kDone, its reason
  // the error text), or with the error to hand to the framework, which
  // retries with back-off:
  //   no error                        the step's outcome
  //   object never stored (no UID)    kDone
  //   temporary answer (IsAPIError)   the error; status untouched
  //   wraps ErrNotLeaseHolder         the error; status untouched
  //   wraps ErrWaiting                kDone; phase "waiting", reason = error text
  //   wraps ErrStopReconcile          kDone; phase "error", reason = error text
  //   anything else                   the error; phase "error", reason = error text
  // The status is written only when phase or reason changed. A temporary
  // answer is logged here, as "temporary api error" on Log and "reconcile api
  // error" on `logger`, the caller's per-reconciliation logger.
  Result<StepOutcome> HandleStep(const log::Logger& logger, Object& obj,
                                 const Result<StepOutcome>& step,
                                 const BeforeStatusUpdateFunc& before_status_update = {}) const;

  // Reads `key` from the cache into `obj` and makes `before` a deep copy of
  // it. Errors are returned unchanged (the caller tests for not-found).
  template <std::derived_from<kube::Object> T>
  Result<void> GetWithCopy(const kube::NamespacedName& key, T& obj, T& before) const {
    if (auto ok = Client->Get(key, obj); !ok) return ok;
    return CopyInto(obj, before);
  }

  // The client's own operations, offered on the reconciler (see above):
  // reads from the cache, merge patches, deleting a selection, the status
  // writer and the REST mapper. They write at once, without change
  // detection or DryRun.
  template <std::derived_from<kube::Object> T>
  Result<void> Get(const kube::NamespacedName& key, T& obj) const {
    return Client->Get(key, obj);
  }
  Result<void> List(kube::ListObject& list, const kube::client::ListOptions& options = {}) const {
    return Client->List(list, options);
  }
  Result<void> Patch(kube::Object& obj, const nlohmann::json& merge_patch) const {
    return Client->Patch(obj, merge_patch);
  }
  Result<void> DeleteAllOf(const kube::Object& sample,
                           const kube::client::DeleteAllOfOptions& options = {}) const {
    return Client->DeleteAllOf(sample, options);
  }
  // Writes of the status subresource as they are: Status().Update(obj).
  struct StatusWriter {
    kube::client::Client* client;
    Result<void> Update(kube::Object& obj) const { return client->UpdateStatus(obj); }
  };
  StatusWriter Status() const { return StatusWriter{Client}; }
  kube::client::RESTMapper& RESTMapper() const { return Client->Mapper(); }

  // Writes `obj` (the whole object, or only its status) when it differs from
  // `before`, then makes `before` a copy of what the server answered. The
  // typed forms copy by assignment; the generic ones through the JSON form.
  template <ConcreteObject T>
  Result<void> Update(T& obj, T& before) const {
    return Refresh(WriteIfChanged(Write::Object, obj, before), obj, before);
  }
  template <ConcreteObject T>
  Result<void> UpdateStatus(T& obj, T& before) const {
    return Refresh(WriteIfChanged(Write::Status, obj, before), obj, before);
  }
  template <ConcreteObject T>
  Result<void> Create(T& obj, T& before) const {
    return Refresh(CreateObject(obj), obj, before);
  }
  template <ConcreteObject T>
  Result<void> Upsert(T& obj, T& before) const {
    return obj.GetUID().empty() ? Create(obj, before) : Update(obj, before);
  }
  Result<void> Update(kube::Object& obj, kube::Object& before) const;
  Result<void> UpdateStatus(kube::Object& obj, kube::Object& before) const;
  // Creates `obj` (finding its kind in Scheme when the object has none).
  Result<void> Create(kube::Object& obj, kube::Object& before) const;
  // Update for an object with a UID, otherwise Create.
  Result<void> Upsert(kube::Object& obj, kube::Object& before) const;
  Result<void> Delete(const kube::Object& obj) const;

 private:
  // The single kind Scheme knows for the object's type.
  Result<kube::GroupVersionKind> GetGroupVersionKind(const kube::Object& obj) const;
  enum class Write { Object, Status };
  // Writes when changed; answers whether the server was written to.
  Result<bool> WriteIfChanged(Write what, kube::Object& obj, const kube::Object& before) const;
  void LogWrite(std::string_view message, const kube::Object& obj, const kube::Object& before,
                std::vector<std::string> diff) const;
  // Creates unless DryRun; answers whether the server was written to.
  Result<bool> CreateObject(kube::Object& obj) const;

  // After a real write the before copy becomes what the server answered.
  template <typename T>
  static Result<void> Refresh(Result<bool> written, const T& obj, T& before) {
    if (!written) return Fail(written.error());
    if (*written) return CopyInto(obj, before);
    return {};
  }

  // A typed copy where the type is known, a faithful generic one otherwise.
  template <typename T>
  static Result<void> CopyInto(const T& src, T& dst) {
    if constexpr (ConcreteObject<T>) {
      dst = src;
      return {};
    } else {
      return kube::client::CopyInto(src, dst);
    }
  }
};

}  // namespace jw::reconciler
