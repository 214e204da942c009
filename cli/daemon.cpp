#include "cli/daemon.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "cli/cli.h"
#include "cli/internal.h"
#include "cli/pprof.h"
#include "utils/fd/unique_fd.h"
#include "utils/log/log.h"
#include "version/version.h"

namespace jw::cli {

Result<void> DaemonPreRun(Command& cmd, Args) {
  log::Framework().Warn("starting daemon", "command", cmd.Name(), "version",
                        std::string(version::Version));
  log::Framework().Debug("verbose version info", "version_info", version::MapInf());
  return {};
}

Result<void> DaemonPostRun(Command& cmd, Args) {
  log::Framework().Warn("stopping daemon", "command", cmd.Name(), "version",
                        std::string(version::Version));
  log::Framework().Debug("verbose version info", "version_info", version::MapInf());
  return {};
}

void InitPProf(Command& root, std::string_view delimiter) {
  FlagSet& flags = root.PersistentFlags();
  flags.String(fmt::format("debug{}address", delimiter), "", "localhost:10001",
               "Listen address of the profiling server; sending the USR2 signal to the process "
               "toggles the server on and off");
  flags.Bool(fmt::format("debug{}autostart", delimiter), "", false,
             "Start the profiling server automatically");
}

namespace {

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

// A second interrupt or termination signal while the shutdown runs.
extern "C" void ExitAtOnce(int) {
  ::_exit(1);
}

// ---- profiling server ---------------------------------------------------------

// The current profiling server; touched by the signal task only.
struct PProfState {
  bool on = false;
  std::unique_ptr<ProfilingServer> server;
};

PProfState& CurrentPProf() {
  static PProfState state;
  return state;
}

// The signal task: handleSignals on a thread of the execution's tasks. Its
// descriptors are opened in the pre-run hook, so that failing to is the
// hook's error.
class SignalTask {
 public:
  static Result<std::unique_ptr<SignalTask>> Open(Command& cmd) {
    sigset_t set = HandledSignals();
    UniqueFd signals(::signalfd(-1, &set, SFD_CLOEXEC));
    if (signals.get() < 0) return Fail(ErrnoError(errno, "signalfd"));
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (wake.get() < 0) return Fail(ErrnoError(errno, "eventfd"));
    return std::make_unique<SignalTask>(cmd, std::move(signals), std::move(wake));
  }

  SignalTask(Command& cmd, UniqueFd signals, UniqueFd wake)
      : cmd_(cmd), signals_(std::move(signals)), wake_(std::move(wake)) {}

  // handleSignals until `stop` fires (the execution ended) or the process
  // ends on a signal.
  Result<void> Run(std::stop_token stop) {
    std::stop_callback wake_up(stop, [this] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    });
    if (Is(cmd_, kTypeService)) AutostartPProf();
    while (true) {
      pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        log::Framework().Error("unable to wait for signals", "error", ErrnoError(errno, "poll"));
        return {};
      }
      if (fds[1].revents != 0) {
        if (Is(cmd_, kTypeService)) StopPProf();
        return {};
      }
      signalfd_siginfo info{};
      ssize_t n = ::read(signals_.get(), &info, sizeof info);
      if (n != static_cast<ssize_t>(sizeof info)) continue;
      Handle(static_cast<int>(info.ssi_signo));
    }
  }

 private:
  void Handle(int signal_number) {
    log::Framework().Info("received signal", "signal", log::Value::Signal(signal_number));
    if (signal_number == SIGUSR2) {
      if (Is(cmd_, kTypeService)) TogglePProf();
      return;
    }
    internal::RequestShutdown();
    // From here on a second SIGINT or SIGTERM reaches this thread's handler.
    struct sigaction action {};
    action.sa_handler = ExitAtOnce;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    // The command's run function owns the rest of the shutdown: it stops
    // what it runs and returns, the post-run hooks run on its thread, and
    // the execution's end stops this task.
  }

  Command& cmd_;
  UniqueFd signals_;
  UniqueFd wake_;
};

}  // namespace

void BlockSignals() {
  sigset_t set = HandledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockSignals() {
  sigset_t set = HandledSignals();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

Result<void> StartSignalTask(Command& cmd) {
  // The task only sees signals that are blocked; make sure they are, also
  // when the program did not go through Run.
  BlockSignals();
  auto opened = SignalTask::Open(cmd);
  if (!opened) return Fail(Errorf("unable to start signal handling: {}", opened.error()));
  std::shared_ptr<SignalTask> task = std::move(*opened);
  if (!cmd.GoWhileExecuting("signal task",
                            [task](std::stop_token stop) { return task->Run(stop); })) {
    return Fail("unable to start signal handling: no command is executing");
  }
  return {};
}

void StartPProf() {
  PProfState& state = CurrentPProf();
  std::string address = GlobalStore().GetString(Key({"debug", "address"}));
  // A server that cannot listen still counts as on until the next toggle.
  state.on = true;
  log::Framework().Warn("starting pprof server", "address", address);
  auto server = ProfilingServer::Create(address);
  if (!server) {
    log::Framework().Error("unable to start pprof server", "error", server.error());
    return;
  }
  state.server = std::move(*server);
  if (state.server->every_interface()) {
    log::Framework().Warn("pprof server listens on every interface", "address", address);
  }
  auto started = state.server->Start([](const Error& err) {
    log::Framework().Error("unable to start pprof server", "error", err);
  });
  if (!started) log::Framework().Error("unable to start pprof server", "error", started.error());
}

void StopPProf() {
  PProfState& state = CurrentPProf();
  if (state.on) {
    Result<void> closed = state.server ? state.server->Close() : Result<void>();
    if (!closed) {
      log::Framework().Error("unable to stop pprof server", "error", closed.error());
    } else {
      log::Framework().Warn("stopped pprof server");
    }
  }
  state.server.reset();
  state.on = false;
}

void TogglePProf() {
  if (CurrentPProf().on) {
    StopPProf();
  } else {
    StartPProf();
  }
}

void AutostartPProf() {
  if (GlobalStore().GetBool(Key({"debug", "autostart"}))) StartPProf();
}

}  // namespace jw::cli
