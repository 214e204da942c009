// The agent's one controller: it claims the operations of its instance, runs
// their procedures and writes the outcome into their status.
//
//   OperationReconciler r;                 // must outlive the manager's run
//   r.Client = &mgr.GetClient();           // taken from the manager when left empty
//   r.Log = logger.With("controller", "operation");
//   r.Instance = "db-1"; r.AgentName = "agent-a"; r.Config = config; r.DefaultModule = "default";
//   if (auto ok = r.SetupWithManager(mgr); !ok) ...
//
// Every reconciliation runs one operation through six steps: leave finished
// operations alone, claim the operation through the agent label, give a new
// operation the phase "waiting", find the recorded run, honour a cancellation,
// and start, watch or finish the run. The recorded run on disk and the
// operation in the cluster carry all state; the reconciler keeps none per
// operation, so a restarted agent (with the same name) carries on where the
// last one stopped.
//
// Run files stay after an operation finished, so users can read its output,
// until the operation is deleted: once its process has ended they are
// removed, on the delete event and, for operations deleted while no agent
// ran, by a sweep of the log folder when the controller starts. That sweep
// runs as a request with an empty name on the one worker, so it never
// overlaps a reconciliation.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apis/service/v1/operation.h"
#include "controllers/run_metrics.h"
#include "controllers/run_slots.h"
#include "kube/controller/channel.h"
#include "kube/controller/event.h"
#include "kube/controller/reconciler.h"
#include "kube/events/recorder.h"
#include "kube/labels/selector.h"
#include "kube/manager/manager.h"
#include "kube/rest/resource_client.h"
#include "procedure/config.h"
#include "procedure/procedure.h"
#include "reconciler/common.h"
#include "utils/error/error.h"
#include "utils/log/log.h"

namespace jw::controllers {

// Delay between liveness polls of a running procedure; the process-finished
// event usually comes first.
inline constexpr std::chrono::nanoseconds kRunningPollDelay = std::chrono::seconds(10);
// Process-finished events that may wait for the controller before a watcher
// blocks on the send.
inline constexpr size_t kReconcileChannelCapacity = 10000;

// The operations of one service instance: those whose operator label names it.
// The manager's cache and the controller's filter use this one selector.
Result<kube::labels::Selector> InstanceSelector(std::string_view instance);

class OperationReconciler : public reconciler::CommonReconciler {
 public:
  OperationReconciler();
  // Closes the channel, so that a watcher whose process ends later never
  // waits on a channel nobody reads.
  ~OperationReconciler();
  OperationReconciler(const OperationReconciler&) = delete;
  OperationReconciler& operator=(const OperationReconciler&) = delete;

  // The instance whose operations this agent serves (the operator label).
  std::string Instance;
  // This agent's name, written into and compared with the agent label.
  std::string AgentName;
  // Shared, read-only after start-up.
  std::shared_ptr<const procedure::Config> Config;
  // Starts and watches the runs; made by the agent at start-up and outliving
  // the reconciler. Required.
  procedure::Supervisor* ProcessSupervisor = nullptr;
  // Put with "::" in front of a procedure name that has no module.
  std::string DefaultModule;
  // Operations reconciled at the same time. The queue never hands one
  // operation to two workers, so each one's steps stay in order.
  int MaxConcurrentReconciles = 1;
  // Writes the operations' events (claimed, started, finished, not ready,
  // cancelled, failed writes); null: none.
  kube::events::Recorder* EventRecorder = nullptr;
  // Counts the runs' outcomes; null: not counted.
  RunMetrics* Metrics = nullptr;
  // The most procedure runs alive at once; 0 is no bound. An operation over
  // the bound stays "waiting" and starts, in creation order, when a run ends.
  size_t MaxRunning = 0;

  // Registers the controller: a watch on the operations whose operator label
  // is Instance, a watch on the process-finished events, and
  // MaxConcurrentReconciles workers.
  Result<void> SetupWithManager(kube::manager::Manager& mgr);

  Result<kube::controller::ReconcileResult> Reconcile(const kube::controller::Request& req);

  // Asks for one more reconciliation of an operation whose process ended:
  // part of the reconciler's contract with the procedure watchers (the
  // finished-callbacks made here take the same path without the reconciler,
  // which they may outlive). Called on the supervisor's callback thread;
  // while the controller runs the event goes straight onto its work queue,
  // otherwise it waits in the channel (and blocks while the channel is full).
  void EnqueueForReconciliation(std::string_view ns, std::string_view name);

  // Procedures are created without a finished-callback when set; tests use it
  // to see the poll alone drive a run.
  void SetDisableProcessWatch(bool disable) { disable_process_watch_ = disable; }

 private:
  struct OperationStepData;
  using StepOutcome = reconciler::StepOutcome;
  // A step answers what it decided, or fails; its failure goes through
  // HandleStep.
  using Step = Result<StepOutcome> (OperationReconciler::*)(OperationStepData&);

  Result<StepOutcome> StepCheckTerminalState(OperationStepData& d);
  Result<StepOutcome> StepCheckOwnership(OperationStepData& d);
  Result<StepOutcome> StepCheckInitialState(OperationStepData& d);
  Result<StepOutcome> StepCreateProcedureInstance(OperationStepData& d);
  Result<StepOutcome> StepHandleCancellation(OperationStepData& d);
  Result<StepOutcome> StepRunProcedure(OperationStepData& d);
  // Whether a run slot is free for the operation (see MaxRunning).
  bool AdmitRun(OperationStepData& d);
  Result<StepOutcome> HandleNotReady(OperationStepData& d, const std::string& message,
                                     const std::optional<nlohmann::json>& values);
  Result<void> KillExistingProcedure(OperationStepData& d);
  // An operation in phase "running" without a recorded run ends "error":
  // its outcome is unknown, and it is never started a second time.
  Result<StepOutcome> ReportLostRun(OperationStepData& d);
  // A step failed: HandleStep records the failure in the status (unless the
  // cluster's answer was temporary) and decides what the framework is told.
  Result<kube::controller::ReconcileResult> StepFailed(OperationStepData& d, const Error& err);
  // The answer while this agent may not act: look again shortly.
  static StepOutcome NotActing(const log::Logger& logger);
  // An event about the operation, when there is a recorder.
  void event(const apis::service::v1::Operation& op, std::string_view type, std::string_view reason,
             std::string_view action, std::string_view note) const;
  // The run's outcome `phase` was written: counted, and its "Succeeded" or
  // "Failed" event (done or error) written with `detail`.
  void finished(OperationStepData& d, std::string_view phase, std::string_view detail);
  // The procedure name for metrics: the resolved one once known.
  std::string ProcedureName(const OperationStepData& d) const;
  // From the start of the run to its end (now when `until_now`), as far as
  // its files tell.
  std::optional<std::chrono::nanoseconds> RunDuration(const OperationStepData& d,
                                                      bool until_now) const;
  // A run recorded for an earlier operation of the same name: removed once
  // it has ended; while it runs, the operation waits.
  Result<void> HandleEarlierRun(OperationStepData& d, const procedure::ExistingProcedure& earlier);
  // Removes the run files of the operation `ns`/`name`, which no longer
  // exists, once its process has ended.
  void SweepRun(const log::Logger& logger, std::string_view ns, std::string_view name);
  // SweepRun for every run in the log folder whose operation no longer exists.
  void SweepRuns();

  using EventChannel = kube::controller::Channel<kube::controller::GenericEvent>;
  static void enqueue(const log::Logger& logger, EventChannel& channel, std::string_view ns,
                      std::string_view name);

  std::shared_ptr<EventChannel> reconcile_chan_;
  // Shared with the finished-callbacks, which may outlive the reconciler.
  std::shared_ptr<RunSlots> run_slots_;
  // Reads from the API server itself, not the cache: the cache may hold only
  // this instance's operations, while the log folder may hold others' runs.
  std::optional<kube::rest::ResourceClient> api_reader_;
  bool disable_process_watch_ = false;
};

}  // namespace jw::controllers
