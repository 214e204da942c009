/*
 * Drives an Operation from its first phase to a terminal one by running its procedure as a
 * process. A request passes through a fixed chain of steps that share one OperationStepData; a
 * step hands on, ends the reconciliation or asks for a later one. What is known of a run comes
 * from its files on disk and the object's status, so a restarted agent can go on with runs it did
 * not start. Requests come from the manager's watch, from requeues and from a channel fed by
 * process ends, the run slots and the start-up sweep. SetupWithManager makes that channel and must
 * come first.
 */
#include "controllers/operation_controller.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "apis/service/v1/groupversion_info.h"
#include "controllers/retry_delay.h"
#include "kube/errors/status.h"
#include "kube/labels/selector.h"
#include "kube/manager/builder.h"
#include "utils/strings/strings.h"
#include "utils/time/duration.h"

namespace jw::controllers {

namespace v1 = apis::service::v1;
using reconciler::StepOutcome;

namespace {

constexpr std::string_view kModuleSeparator = "::";
// After a not-ready run's files are gone, the next run starts this soon.
constexpr std::chrono::milliseconds kRunAgainDelay{1};
// An operation that this agent may not act on for now (its lease is not
// held or not fresh) is looked at again this soon.
constexpr std::chrono::seconds kNotActingDelay{1};
// The reason of an operation whose run was started but whose record is gone.
constexpr std::string_view kRunRecordLostReason =
    "run record lost: the procedure was started but its run files are gone, so its outcome is "
    "unknown; it is not run again";

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// A part that starts with "-" would reach the command line as an option.
bool IsNamePart(std::string_view part) {
  if (part.empty() || part.front() == '-') return false;
  for (char c : part) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// module::plan, each part one or more ASCII letters, digits, "_" or "-", not
// starting with "-".
bool IsValidProcedureName(std::string_view name) {
  // The name is split at the first separator. In "a::b::c" the second part is "b::c", whose colons
  // are no name characters, so a second separator makes the name invalid.
  size_t sep = name.find(kModuleSeparator);
  if (sep == std::string_view::npos) return false;
  return IsNamePart(name.substr(0, sep)) && IsNamePart(name.substr(sep + kModuleSeparator.size()));
}

// The chain goes on once `written` succeeded; a failed write fails the step.
Result<StepOutcome> ContinueIfWritten(const Result<void>& written) {
  if (!written) return Fail(written.error());
  return StepOutcome::Continue();
}

// Whether the server refused a write for its size: 413, or a 422 or 500
// whose message says so (an etcd limit, an admission limit).
bool IsTooLarge(const Error& err) {
  // Either the code or the status reason is enough. For 422 and 500 only the text can tell, and it
  // is lowered first so that the search ignores case.
  int code = kube::CodeForError(err);
  if (code == 413 || kube::ReasonForError(err) == kube::StatusReasonRequestEntityTooLarge) {
    return true;
  }
  if (code != 422 && code != 500) return false;
  const std::string text = AsciiLower(err.Message());
  return text.find("too large") != std::string::npos || text.find("exceeds") != std::string::npos;
}

}  // namespace

// Result values may carry secrets: their changes are logged at debug level.
OperationReconciler::OperationReconciler() {
  // Other kinds make the cast return null and are left as they are, as is an operation that has no
  // status yet.
  ClearDebugFields = [](kube::Object& obj) {
    if (auto* op = dynamic_cast<v1::Operation*>(&obj); op != nullptr && op->Status) {
      op->Status->Values = record::RawJSON();
    }
  };
  // The recorder is looked up when a write fails, not now, because NewOperationAgent sets it only
  // after construction.
  OnWriteFailed = [this](const kube::Object& obj, const Error& err) {
    if (EventRecorder != nullptr) {
      EventRecorder->Event(obj, kube::events::kWarning, "WriteFailed", "Write", err.Message());
    }
  };
}

// One per reconciliation; dies with it.
struct OperationReconciler::OperationStepData {
  // Both pointers borrow locals of Reconcile. The steps edit this one and pass it to Update and
  // UpdateStatus together with the copy taken when it was read.
  v1::Operation* operation = nullptr;
  v1::Operation* operation_before = nullptr;
  // Empty until StepCreateProcedureInstance has run, so an error in an earlier step is reported
  // without it.
  std::optional<procedure::Procedure> proc;
  // Holds only a run recorded for this very operation. It stays empty when there is none and also
  // when the files found belong to an earlier operation of the same name.
  std::optional<procedure::ExistingProcedure> existing;
  log::Logger log;
  kube::controller::Request req;
  // A run of an earlier operation of the same name still runs.
  bool wait_for_earlier_run = false;
  // The cancellation killed the run's process.
  bool killed_run = false;
};

void OperationReconciler::event(const v1::Operation& op, std::string_view type,
                                std::string_view reason, std::string_view action,
                                std::string_view note) const {
  if (EventRecorder != nullptr) EventRecorder->Event(op, type, reason, action, note);
}

// Before the procedure is built only the name in the spec is known, without the default module:
// "backup" rather than "default::backup".
std::string OperationReconciler::ProcedureName(const OperationStepData& d) const {
  return d.proc ? d.proc->Name : std::string(d.operation->GetProcedure());
}

// Gives no value when there is no run, when its start or end cannot be read, or when the end lies
// before the start, as after a clock set back. Callers then leave the duration out instead of
// reporting a negative one.
std::optional<std::chrono::nanoseconds> OperationReconciler::RunDuration(const OperationStepData& d,
                                                                         bool until_now) const {
  if (!d.existing) return std::nullopt;
  auto started = d.existing->StartedAt();
  if (!started) return std::nullopt;
  auto ended = until_now
                   ? Result<std::chrono::system_clock::time_point>(std::chrono::system_clock::now())
                   : d.existing->EndedAt();
  if (!ended || *ended < *started) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*ended - *started);
}

// Call this only after the phase was written, so that a failed write and its retry do not count
// the same end twice. The metric is counted for whatever phase is passed, but an event is sent for
// done and error alone; cancelled and not-ready runs get their own events from their callers. A
// cancelled run is measured up to now instead of to a recorded end.
void OperationReconciler::finished(OperationStepData& d, std::string_view phase,
                                   std::string_view detail) {
  const std::string name = ProcedureName(d);
  auto duration = phase == v1::PhaseCancelled ? RunDuration(d, true) : RunDuration(d, false);
  if (Metrics != nullptr) Metrics->Finished(name, phase, duration);
  if (phase != v1::PhaseDone && phase != v1::PhaseError) return;
  std::string note = fmt::format("procedure {} ended with phase {}", name, phase);
  if (duration) note += " after " + DurationText(*duration);
  if (!detail.empty()) note += fmt::format(": {}", detail);
  if (phase == v1::PhaseDone) {
    event(*d.operation, kube::events::kNormal, "Succeeded", "Finish", note);
  } else {
    event(*d.operation, kube::events::kWarning, "Failed", "Finish", note);
  }
}

// Process callbacks and run slots share the channel and may outlive the reconciler. Closing it
// makes their later sends fail instead of queueing requests that nobody handles.
OperationReconciler::~OperationReconciler() {
  if (reconcile_chan_) reconcile_chan_->Close();
}

// Serves both the cache's server-side selector and the controller's predicate, so the two agree on
// which operations belong to the instance. An instance that is no valid label value gives an
// error.
Result<kube::labels::Selector> InstanceSelector(std::string_view instance) {
  return kube::labels::SelectorFromMatchLabels(
      {{v1::Keys().OperatorLabelKey, std::string(instance)}});
}

// Call once, after the public fields are set: the slots take MaxRunning and the selector takes
// Instance here, so later changes to those fields have no effect on them.
Result<void> OperationReconciler::SetupWithManager(kube::manager::Manager& mgr) {
  if (ProcessSupervisor == nullptr) return Fail("no process supervisor to run procedures");
  if (Client == nullptr) Client = &mgr.GetClient();
  reconcile_chan_ = std::make_shared<EventChannel>(kReconcileChannelCapacity);
  // The callback queues the operation whose key it is given. It captures the channel, not the
  // reconciler, and so must be made after the channel; the object it sends carries only the
  // namespace and name that a request needs.
  run_slots_ = std::make_shared<RunSlots>(
      MaxRunning, [chan = reconcile_chan_](const kube::NamespacedName& key) {
        auto op = std::make_shared<v1::Operation>();
        op->SetNamespace(key.Namespace);
        op->SetName(key.Name);
        chan->Send(kube::controller::GenericEvent{std::move(op)});
      });
  auto selector = InstanceSelector(Instance);
  if (!selector) return Fail(Errorf("failed to create label selector: {}", selector.error()));
  // Reads past the cache, for SweepRuns. Without a REST client it stays empty and the sweep goes
  // by the cache.
  if (mgr.GetRESTClient()) {
    api_reader_.emplace(mgr.GetRESTClient(), kube::rest::ResourceOf(v1::Operation::Resource()));
  }
  // The sweep of the log folder: the first request once the caches synced.
  reconcile_chan_->Send(kube::controller::GenericEvent{std::make_shared<v1::Operation>()});
  auto reconciler = std::make_shared<kube::controller::ReconcilerFunc>(
      [this](const kube::controller::Request& req) { return Reconcile(req); });
  return kube::manager::ControllerManagedBy(mgr)
      .Named("operation")
      .For<v1::Operation>({kube::controller::LabelSelectorPredicate(std::move(*selector))})
      .WatchesChannel(reconcile_chan_)
      .WithOptions({.max_concurrent_reconciles = MaxConcurrentReconciles})
      .Complete(std::move(reconciler));
}

// Maps the result of the step chain to the controller's: done ends without a requeue, a requeue or
// back-off is passed on, and an error goes through StepFailed. A chain that continues past its
// last step also ends without a requeue.
Result<kube::controller::ReconcileResult> OperationReconciler::Reconcile(
    const kube::controller::Request& req) {
  // Only the nameless object sent by SetupWithManager gives an empty name; it asks for the sweep
  // of the whole log folder.
  if (req.Name.empty()) {
    SweepRuns();
    return kube::controller::ReconcileResult{};
  }
  const log::Logger logger = Log.With("operation", req.String());
  log::Trace("reconcile started", logger);

  v1::Operation operation;
  v1::Operation operation_before;
  if (auto got = GetWithCopy(req, operation, operation_before); !got) {
    // The operation was deleted. Its place in the run slots is dropped so that it cannot hold back
    // others, and the files of its run are removed if the run has ended.
    if (kube::IsNotFound(got.error())) {
      if (run_slots_) run_slots_->Forget(req);
      SweepRun(logger, req.Namespace, req.Name);
      return kube::controller::ReconcileResult{};
    }
    return Fail(Errorf("unable to fetch object: {}", got.error()));
  }

  OperationStepData data{.operation = &operation,
                         .operation_before = &operation_before,
                         .proc = std::nullopt,
                         .existing = std::nullopt,
                         .log = logger,
                         .req = req};
  // The order carries meaning. Finished and foreign operations leave before anything is written to
  // them; the status is set up only once the operation is this agent's; the run must be looked up
  // before cancellation can kill it; and cancellation comes before the run step, so a cancelled
  // operation is not started.
  static constexpr std::array<Step, 6> kSteps = {
      &OperationReconciler::StepCheckTerminalState,
      &OperationReconciler::StepCheckOwnership,
      &OperationReconciler::StepCheckInitialState,
      &OperationReconciler::StepCreateProcedureInstance,
      &OperationReconciler::StepHandleCancellation,
      &OperationReconciler::StepRunProcedure,
  };
  for (Step step : kSteps) {
    Result<StepOutcome> outcome = (this->*step)(data);
    if (!outcome) return StepFailed(data, outcome.error());
    switch (outcome->kind()) {
      case StepOutcome::Kind::kContinue:
        break;
      case StepOutcome::Kind::kDone:
        // The "err" of a stop record reads "<reason>: ", as it always has, so
        // that log queries written against it keep matching.
        log::Trace("operation in terminal state - stopping reconciliation", logger, "err",
                   outcome->reason() + ": ");
        return kube::controller::ReconcileResult{};
      case StepOutcome::Kind::kRequeueAfter:
      case StepOutcome::Kind::kBackOff:
        log::Trace("reconcile finished", logger);
        return outcome->ReconcileResult();
    }
  }
  log::Trace("reconcile finished", logger);
  return kube::controller::ReconcileResult{};
}

// HandleStep either records the error in the operation's status or returns it for a retry. Lack of
// the lease is no fault of the operation, so it is taken out both before and after that call and
// leads to another try a second later.
Result<kube::controller::ReconcileResult> OperationReconciler::StepFailed(OperationStepData& d,
                                                                          const Error& err) {
  if (Is(err, reconciler::ErrNotLeaseHolder)) return NotActing(d.log).ReconcileResult();
  v1::Operation& operation = *d.operation;
  // Phase and version are noted before HandleStep changes the object. Only a phase that became
  // error together with a new resource version proves that this call stored the failure; otherwise
  // a retry would count and announce it again.
  const bool was_error = operation.GetStatus() != nullptr && operation.GetPhase() == v1::PhaseError;
  const std::string version_before = operation.GetResourceVersion();
  Result<StepOutcome> handled = HandleStep(d.log, operation, Fail(err));
  if (!handled && Is(handled.error(), reconciler::ErrNotLeaseHolder)) {
    return NotActing(d.log).ReconcileResult();
  }
  // A step error that HandleStep wrote into the status as phase "error".
  if (!was_error && operation.GetStatus() != nullptr && operation.GetPhase() == v1::PhaseError &&
      operation.GetResourceVersion() != version_before) {
    finished(d, v1::PhaseError, operation.GetStatus()->GetReason());
  }
  log::Trace("reconcile finished with error", d.log);
  if (!handled) return Fail(handled.error());
  return handled->ReconcileResult();
}

reconciler::StepOutcome OperationReconciler::NotActing(const log::Logger& logger) {
  logger.Debug("not acting without a fresh lease, trying again later");
  return StepOutcome::RequeueAfter(kNotActingDelay);
}

void OperationReconciler::EnqueueForReconciliation(std::string_view ns, std::string_view name) {
  enqueue(Log, *reconcile_chan_, ns, name);
}

// Takes logger and channel as arguments because the process callback calls it without a
// reconciler.
void OperationReconciler::enqueue(const log::Logger& logger, EventChannel& channel,
                                  std::string_view ns, std::string_view name) {
  const std::string key = kube::NamespacedName{std::string(ns), std::string(name)}.String();
  logger.Info("process finished, triggering reconciliation", "operation", key);
  auto op = std::make_shared<v1::Operation>();
  op->SetNamespace(ns);
  op->SetName(name);
  // Fails only once the channel is closed: the reconciler is gone, and the
  // next agent finds the run on disk.
  if (!channel.Send(kube::controller::GenericEvent{std::move(op)})) return;
  logger.Debug("successfully enqueued reconciliation for process completion", "operation", key);
}

// Comes first so that a done, failed or cancelled operation is not claimed, rewritten or run again
// on a later event, such as a resync.
Result<StepOutcome> OperationReconciler::StepCheckTerminalState(OperationStepData& d) {
  if (d.operation->GetStatus() != nullptr && v1::IsTerminal(d.operation->GetPhase())) {
    return StepOutcome::Done(
        fmt::format("operation already in terminal phase {}", d.operation->GetPhase()));
  }
  return StepOutcome::Continue();
}

// Goes on only when the agent label already names this agent. Claiming sets the label and then
// ends the reconciliation, even on success: the watch event of that update brings the operation
// back, this time with the label in place and a fresh resource version for the status writes.
Result<StepOutcome> OperationReconciler::StepCheckOwnership(OperationStepData& d) {
  auto& labels = d.operation->GetObjectMeta().Labels;
  const std::string& key = v1::Keys().AgentLabelKey;
  // A label that is present but empty counts as unclaimed.
  if (auto it = labels.find(key); it != labels.end() && !it->second.empty()) {
    if (it->second == AgentName) return StepOutcome::Continue();
    return StepOutcome::Done(
        fmt::format("operation handled by agent {}, not {}", it->second, AgentName));
  }
  // An operation without any label has lost its operator label since the
  // event that brought it here: it is no longer this instance's to claim.
  if (labels.empty()) return StepOutcome::Done("operation has no labels, not claiming it");
  labels[key] = AgentName;
  if (auto written = Update(*d.operation, *d.operation_before); written) {
    event(*d.operation, kube::events::kNormal, "Claimed", "Claim",
          fmt::format("claimed by agent {}", AgentName));
  } else {
    // Passed up unlogged, since StepFailed turns it into a quiet retry.
    if (Is(written.error(), reconciler::ErrNotLeaseHolder)) return Fail(written.error());
    // Losing the race is normal. The other writer's change comes in as an event, and the label it
    // then carries decides who goes on.
    if (kube::IsConflict(written.error())) {
      log::Trace(
          "conflict updating operation agent label - another agent may have claimed "
          "ownership",
          d.log);
    } else {
      d.log.Error("failed to set operation agent label which was not a conflict", "error",
                  written.error());
      // Nothing else would bring the operation back before the next resync.
      // The status stays as it is: the operation is not this agent's yet.
      return StepOutcome::BackOff();
    }
  }
  return StepOutcome::Done(
      fmt::format("set operation agent label to {}, waiting for update", AgentName));
}

Result<StepOutcome> OperationReconciler::StepCheckInitialState(OperationStepData& d) {
  v1::CommonStatus& status = d.operation->CommonStatus();
  // Only an empty phase is filled in. A phase left by an earlier reconciliation, such as running,
  // must survive, because StepRunProcedure draws conclusions from it.
  if (status.Phase.empty()) status.Phase = v1::PhaseWaiting;
  return ContinueIfWritten(UpdateStatus(*d.operation, *d.operation_before));
}

// Prepares the run without starting it: completes and checks the name, builds the procedure and
// looks for files of a run on disk. The later steps rely on the proc and existing fields it leaves
// behind.
Result<StepOutcome> OperationReconciler::StepCreateProcedureInstance(OperationStepData& d) {
  const v1::Operation& op = *d.operation;
  const std::string source = op.GetNamespace() + "/" + op.GetName();
  std::string name(op.GetProcedure());
  // With "default" as the default module, "backup" becomes "default::backup" while "db::backup"
  // stays as written. With no default module a bare "backup" fails the format check below.
  if (!DefaultModule.empty() && name.find(kModuleSeparator) == std::string::npos) {
    name = DefaultModule + std::string(kModuleSeparator) + name;
  }
  if (!IsValidProcedureName(name)) {
    return Fail(Errorf("invalid procedure name format: {} (expected module::plan)", name));
  }

  procedure::ProcessFinishedCallback callback;
  if (!disable_process_watch_) {
    // The callback may run after this reconciler is gone (the supervisor
    // outlives it), so it holds the channel and logger, not the reconciler.
    callback = [log = Log, chan = reconcile_chan_, slots = run_slots_, ns = d.req.Namespace,
                n = d.req.Name] {
      // The slot is given back before the operation is queued, so the reconciliation that follows
      // already sees it free. When the process watch is off, the poll in StepRunProcedure does
      // this instead.
      if (slots) slots->Ended(kube::NamespacedName{ns, n});
      enqueue(log, *chan, ns, n);
    };
  }
  d.proc = procedure::NewProcedure({.logger = d.log,
                                    .config = Config,
                                    .callback = std::move(callback),
                                    .source = source,
                                    .procedure = name,
                                    .params = std::string(op.GetArguments().Bytes()),
                                    .supervisor = ProcessSupervisor});
  // Set before the lookup. Namespace and name can return with a new object after a deletion, but
  // the UID cannot, and the run found is asked next whether it was recorded for another operation.
  d.proc->UID = op.GetUID();

  auto found = d.proc->FindExisting();
  if (found && found->RecordedForOther()) {
    // Leaving this empty keeps the cancellation step from killing a run that is not this
    // operation's and the run step from taking over its output.
    d.existing.reset();
    if (auto handled = HandleEarlierRun(d, *found); !handled) return Fail(handled.error());
    return StepOutcome::Continue();
  }
  if (found) {
    // No files is the usual state before the first run and again after HandleNotReady removed
    // those of the last one. Other lookup errors fail the step, since taking them for "no run"
    // could start a second one.
    d.existing = std::move(*found);
  } else if (Is(found.error(), procedure::ErrProcedureNotFound)) {
    d.existing.reset();
  } else {
    return Fail(Errorf("failed to find existing procedure: {}", found.error()));
  }
  return StepOutcome::Continue();
}

// A live earlier run sets a flag that makes StepRunProcedure poll instead of starting. Once it has
// ended its files are removed and the chain goes on to a new run in the same reconciliation.
Result<void> OperationReconciler::HandleEarlierRun(OperationStepData& d,
                                                   const procedure::ExistingProcedure& earlier) {
  // A liveness test only: the earlier run is neither adopted nor signalled.
  auto alive = earlier.ProbeRunning();
  if (!alive) return Fail(Errorf("failed to check if procedure is running: {}", alive.error()));
  if (*alive) {
    d.log.Info("waiting for the run of an earlier operation of the same name to end", "pid",
               earlier.PID);
    d.wait_for_earlier_run = true;
    return {};
  }
  if (auto removed = earlier.Remove(); !removed) {
    // Starting the new run rewrites every file anyway.
    d.log.Warn("failed to remove finished procedure files", "error", removed.error());
  } else {
    d.log.Info("removed the run of an earlier operation of the same name", "pid", earlier.PID);
  }
  return {};
}

// The source, namespace and name, is enough to find the run files, so neither a procedure name nor
// arguments are given. Errors are only logged, because there is no operation left to report them
// on.
void OperationReconciler::SweepRun(const log::Logger& logger, std::string_view ns,
                                   std::string_view name) {
  if (!Config) return;
  procedure::Procedure proc =
      procedure::NewProcedure({.logger = logger,
                               .config = Config,
                               .source = std::string(ns) + "/" + std::string(name),
                               .supervisor = ProcessSupervisor});
  auto left = proc.RemoveEndedRun();
  if (!left) {
    logger.Warn("unable to look at the run of a deleted operation", "error", left.error());
    return;
  }
  // A run that is still alive keeps its files and is not killed, although its operation is gone.
  switch (left->outcome) {
    case procedure::LeftoverRun::kNothingRecorded:
      return;
    case procedure::LeftoverRun::kStillRunning:
      logger.Debug("run of a deleted operation still running, left alone", "pid", left->pid);
      return;
    case procedure::LeftoverRun::kRemoved:
      logger.Info("removed the run files of a deleted operation");
      if (left->remove_error) {
        logger.Debug("some run files were missing", "error", *left->remove_error);
      }
      return;
  }
}

// Catches runs whose operations were deleted while no agent was watching, for which no delete
// event will come.
void OperationReconciler::SweepRuns() {
  if (!Config) return;
  auto runs = procedure::RecordedRuns(Config->LogDir);
  if (!runs) {
    Log.Warn("unable to sweep the procedure log folder", "error", runs.error());
    return;
  }
  for (const procedure::RecordedRun& run : *runs) {
    kube::NamespacedName key{run.ns, run.name};
    v1::Operation op;
    auto cached = Client->Get(key, op);
    // Only a clear "not found" lets the sweep go on. If the operation exists or the lookup fails
    // for another reason, the files stay.
    if (cached || !kube::IsNotFound(cached.error())) continue;
    // The cache holds only operations with this instance's label, so one that is missing there may
    // still exist with another label. The server is asked before its run files are touched.
    if (api_reader_) {
      auto stored = api_reader_->Get(key.Namespace, key.Name);
      if (stored || !kube::IsNotFound(stored.error())) continue;
    }
    SweepRun(Log.With("operation", key.String()), key.Namespace, key.Name);
  }
}

// The process is killed before the phase is written. If the write fails the operation is not yet
// terminal and the cancellation is tried again; in the other order a failed kill would leave a
// live process behind an operation that StepCheckTerminalState skips.
Result<StepOutcome> OperationReconciler::StepHandleCancellation(OperationStepData& d) {
  if (!d.operation->GetCancel()) return StepOutcome::Continue();
  d.log.Info("operation cancellation requested");
  if (d.existing) {
    if (auto killed = KillExistingProcedure(d); !killed) return Fail(killed.error());
  } else {
    d.log.Debug("no existing procedure found to cancel");
  }
  v1::CommonStatus& status = d.operation->CommonStatus();
  // Also drops an operation that was still waiting for a slot and will no longer need one.
  if (run_slots_) run_slots_->Forget(d.req);
  status.Phase = v1::PhaseCancelled;
  status.Reason.clear();
  if (auto written = UpdateStatus(*d.operation, *d.operation_before); !written) {
    return Fail(written.error());
  }
  std::string note = "cancelled before any run";
  if (d.existing) {
    note = d.killed_run ? fmt::format("cancelled; procedure {} (pid {}) killed", d.proc->Name,
                                      d.existing->PID)
                        : fmt::format("cancelled; procedure {} (pid {}) was not running",
                                      d.proc->Name, d.existing->PID);
    // Counted only when there was a run. This sends no event for the cancelled phase, so the one
    // below is the only one.
    finished(d, v1::PhaseCancelled, {});
  }
  event(*d.operation, kube::events::kNormal, "Cancelled", "Cancel", note);
  return StepOutcome::Done("operation cancelled");
}

Result<void> OperationReconciler::KillExistingProcedure(OperationStepData& d) {
  // The run may stem from an earlier agent process, so it is adopted before it is killed. One that
  // has already ended counts as success and leaves killed_run false, which changes the wording of
  // the event.
  auto running = d.existing->AdoptIfRunning();
  if (!running) return Fail(Errorf("failed to check if procedure is running: {}", running.error()));
  if (!*running) {
    d.log.Debug("procedure was not running, no need to kill");
    return {};
  }
  d.log.Info("killing running procedure");
  if (auto killed = d.existing->Kill(); !killed) {
    return Fail(Errorf("failed to kill running procedure: {}", killed.error()));
  }
  d.log.Info("procedure killed successfully");
  d.killed_run = true;
  return {};
}

// Starts the run if there is none, follows it while it lives and turns its output into the final
// status. It is entered anew on each poll or process-finished event, and the existing field and
// the stored phase tell it how far the operation has come.
Result<StepOutcome> OperationReconciler::StepRunProcedure(OperationStepData& d) {
  if (d.wait_for_earlier_run) return StepOutcome::RequeueAfter(kRunningPollDelay);
  bool started_here = false;
  v1::CommonStatus& status = d.operation->CommonStatus();
  // Must be checked before anything is started. The phase says that a run was started, so missing
  // files mean a lost record and not a run still to come.
  if (!d.existing && status.Phase == v1::PhaseRunning) return ReportLostRun(d);
  if (!d.existing) {
    // The lease is asked for here, right before the start, because starting a process is not a
    // write to the cluster that could be refused.
    if (MayAct && !MayAct()) return NotActing(d.log);
    if (!AdmitRun(d)) return StepOutcome::RequeueAfter(RunSlots::kWaitingPoll);
    d.log.Info("starting operation execution");
    auto started = d.proc->Start();
    if (!started) {
      // AdmitRun has already given out the slot, and without a process nothing else would return
      // it.
      if (run_slots_) run_slots_->Abandon(d.req);
      return Fail(Errorf("failed to start procedure: {}", started.error()));
    }
    d.existing = std::move(*started);
    started_here = true;
    event(*d.operation, kube::events::kNormal, "Started", "Start",
          fmt::format("started procedure {}, pid {}", d.proc->Name, d.existing->PID));
  }

  // A run started here is the supervisor's from its start: it runs until the
  // supervisor is done with it, which needs no look at the process.
  Result<bool> running = started_here ? Result<bool>(ProcessSupervisor->IsWatched(d.existing->PID))
                                      : d.existing->AdoptIfRunning();
  if (!running) return Fail(Errorf("failed to check if procedure is running: {}", running.error()));
  // Done on each pass, not only after a start, because the slots live in memory: after a restart
  // this is how a run found on disk gets counted again.
  if (run_slots_) {
    if (*running) {
      run_slots_->Running(d.req);
    } else {
      run_slots_->Ended(d.req);
    }
  }
  if (*running) {
    status.Phase = v1::PhaseRunning;
    status.Reason.clear();
    if (auto written = UpdateStatus(*d.operation, *d.operation_before); !written) {
      return Fail(written.error());
    }
    // The poll goes on even with the process watch on, so an end is noticed when no event arrives
    // for it, as for a run that this process did not start.
    return StepOutcome::RequeueAfter(kRunningPollDelay);
  }

  auto output = d.existing->ParseOutput();
  if (!output) return Fail(Errorf("failed to parse procedure output: {}", output.error()));
  // Not an end result: the values only steer the retry delay here and are not stored in the
  // status.
  if (output->Status == procedure::kStatusNotReady) {
    return HandleNotReady(d, output->Message, output->Values);
  }
  size_t values_size = 0;
  // The dump throws when a string is not valid UTF-8. The exception must become a step error here
  // and not leave the reconciler.
  if (output->Values) {
    std::string encoded;
    try {
      encoded = output->Values->dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail(Errorf("failed to marshal values: {}", Error(e.what())));
    }
    // Taken before the text is moved away; the log line and the reason of an oversized result need
    // it.
    values_size = encoded.size();
    d.operation->Status->Values = record::RawJSON(std::move(encoded));
  }
  // Not-ready was handled above, so whatever else is not success ends as an error.
  status.Phase = output->Status == procedure::kStatusSuccess ? v1::PhaseDone : v1::PhaseError;
  status.Reason = output->Message;
  auto written = UpdateStatus(*d.operation, *d.operation_before);
  // Reported only once stored. After a failed write the run files are still there, and the next
  // pass parses them again and tries the same write.
  if (written) finished(d, status.Phase, status.Reason);
  if (written || !IsTooLarge(written.error())) return ContinueIfWritten(written);
  // Resending the same values would fail the same way for ever.
  d.log.Error("result too large to store", "error", written.error(), "size", values_size);
  // The second write carries the size in place of the values, so it is small enough to be accepted
  // and gives the operation a terminal phase. The procedure's own message is replaced too, since
  // it may have been what was too long.
  status.Phase = v1::PhaseError;
  status.Reason = fmt::format("result too large to store: {} bytes of values", values_size);
  d.operation->Status->Values = record::RawJSON();
  written = UpdateStatus(*d.operation, *d.operation_before);
  if (written) finished(d, status.Phase, status.Reason);
  return ContinueIfWritten(written);
}

// Ends the operation as an error without a duration, as the files that held the times are gone. It
// counts the metric itself instead of calling finished, so that the event reads RunRecordLost and
// not Failed.
Result<StepOutcome> OperationReconciler::ReportLostRun(OperationStepData& d) {
  // Some agent of this identity started the run and recorded it in a run
  // folder that is gone (a pod replaced with its volume): the procedure may
  // have done its work or part of it, so running it again is not safe.
  d.log.Warn("run record lost, outcome unknown: not running the procedure again");
  v1::CommonStatus& status = d.operation->CommonStatus();
  status.Phase = v1::PhaseError;
  status.Reason = std::string(kRunRecordLostReason);
  auto written = UpdateStatus(*d.operation, *d.operation_before);
  if (!written) return Fail(written.error());
  if (Metrics != nullptr) Metrics->Finished(ProcedureName(d), v1::PhaseError, std::nullopt);
  event(*d.operation, kube::events::kWarning, "RunRecordLost", "Finish",
        fmt::format("procedure {}: {}", ProcedureName(d), kRunRecordLostReason));
  return StepOutcome::Continue();
}

// True means that the operation now holds a slot, which the caller must hand back if the start
// fails. Only the first refusal is logged, or each poll of a waiting operation would repeat the
// line.
bool OperationReconciler::AdmitRun(OperationStepData& d) {
  if (!run_slots_) return true;
  const auto created = d.operation->GetCreationTimestamp().TimePoint();
  switch (run_slots_->Admit(d.req, created)) {
    case RunSlots::kStart:
      return true;
    case RunSlots::kWaitFirstTime:
      d.log.Info("waiting for a free run slot", "running",
                 static_cast<int64_t>(run_slots_->running()), "max",
                 static_cast<int64_t>(run_slots_->max()));
      return false;
    case RunSlots::kWait:
      return false;
  }
  return false;
}

// Works in two visits. The first finds another phase, stores not-ready and ends; the watch event
// of that write brings the operation back. The second finds the phase stored, waits out the delay,
// removes the run files and asks for another pass, which finds no run and starts a new one.
Result<StepOutcome> OperationReconciler::HandleNotReady(
    OperationStepData& d, const std::string& message, const std::optional<nlohmann::json>& values) {
  v1::CommonStatus& status = d.operation->CommonStatus();
  if (status.Phase == v1::PhaseNotReady) {
    // The quiet form is used because this line is reached on each visit during the wait, and
    // warnings about a bad delay would repeat.
    const std::chrono::nanoseconds delay = RetryDelayQuiet(values);
    // The delay counts from the end of the run. An earlier reconciliation
    // (the poll of the running phase, a process-finished event) waits for
    // the rest of it and leaves the run in place.
    if (auto ended = d.existing->EndedAt()) {
      // With a run that ended at 12:00:00 and a delay of 30s, a visit at 12:00:10 waits another
      // 20s. If the clock was set back to 11:59:00 the sum gives 90s, which is cut to 30s.
      auto remaining = *ended + delay - std::chrono::system_clock::now();
      // A clock set back must not stretch the wait beyond the delay.
      if (remaining > delay) remaining = delay;
      if (remaining > std::chrono::nanoseconds::zero()) {
        return StepOutcome::RequeueAfter(
            std::chrono::duration_cast<std::chrono::nanoseconds>(remaining));
      }
    }
    RetryDelay(d.log, values);  // its warnings, once the wait is over
    // While the files exist the next pass would find the ended run again and not start a new one,
    // so removal has to succeed before the short requeue.
    if (auto removed = d.existing->Remove(); !removed) {
      d.log.Warn("failed to remove finished procedure files", "error", removed.error());
      return StepOutcome::RequeueAfter(delay);  // the run may be found again: no tight loop
    }
    return StepOutcome::RequeueAfter(kRunAgainDelay);
  }
  status.Phase = v1::PhaseNotReady;
  status.Reason = message;
  auto written = UpdateStatus(*d.operation, *d.operation_before);
  if (!written) return Fail(written.error());
  // Counts the metric only, as finished sends no event for this phase.
  finished(d, v1::PhaseNotReady, {});
  event(*d.operation, kube::events::kNormal, "NotReady", "Retry",
        fmt::format("procedure {} not ready: {}; retry in {}", d.proc->Name, message,
                    DurationText(RetryDelayQuiet(values))));
  return StepOutcome::Continue();
}

}  // namespace jw::controllers
