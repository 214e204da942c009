#include "cli/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

#include "cli/compl.h"
#include "cli/conf.h"
#include "cli/daemon.h"
#include "cli/gen.h"
#include "cli/internal.h"
#include "cli/log.h"
#include "cli/version.h"
#include "utils/log/log.h"
#include "version/version.h"

namespace jw::cli {

namespace {

// The framework state: the one store and root command of the process. New
// makes them; a later New (tests) replaces them, and the earlier ones go,
// since every task that used them was joined when its execution returned.
struct State {
  std::unique_ptr<Store> store;
  std::unique_ptr<Command> root;
  std::string delimiter = "-";
  Replacer replacer = Replacer::Default();
  std::string system_config_dir = "/etc";
  std::stop_source shutdown;
};

State& Globals() {
  static State state;
  return state;
}

constexpr std::string_view kNonOperationalCommands[] = {"config", "completion", "generate",
                                                        "version"};

// Sets the root's "nonoperational" annotation when `cmd` is one of the
// framework's non-operational commands (direct children of the root).
void MarkIsNonoperational(Command& cmd) {
  if (cmd.Parent() == nullptr || cmd.Parent()->Parent() != nullptr) return;
  for (std::string_view name : kNonOperationalCommands) {
    if (cmd.Name() == name) {
      cmd.Root().Annotations()[std::string(kAnnotationNonOperational)] = "true";
      return;
    }
  }
}

// The root's persistent pre-run hook, inherited by every command.
Result<void> OperationalPreRun(Command& cmd, Args) {
  cmd.SetSilenceUsage(true);
  for (Command* c = &cmd; c != nullptr; c = c->Parent()) MarkIsNonoperational(*c);
  if (IsOperational(cmd)) {
    if (auto set_up = SetupLogger(GlobalStore(), KeyDelimiter()); !set_up) return set_up;
    if (auto started = StartSignalTask(cmd); !started) return started;
  } else {
    // Non-operational commands keep the system's default signal actions.
    UnblockSignals();
  }
  log::Trace("settings", log::Framework(), "settings", ToLogValue(GlobalStore().AllSettings()));
  log::Trace("annotations", log::Framework(), "annotations", log::Value(cmd.Root().Annotations()));
  return {};
}

// Reads the configuration file at the start of every execution.
void OnCommandInit(Command&) {
  Command& root = RootCommand();
  Store& store = GlobalStore();
  auto& common_name = root.Annotations()[std::string(kAnnotationCommonName)];
  if (common_name.empty()) common_name = root.Name();

  std::string explicit_file;
  if (const Flag* flag = root.PersistentFlags().Lookup("config")) explicit_file = flag->AsString();
  if (explicit_file.empty()) {
    if (const char* env = std::getenv("CONFIG")) explicit_file = env;
  }
  store.ClearConfigPaths();
  store.SetConfigFile(explicit_file);
  if (explicit_file.empty()) {
    const char* home = std::getenv("HOME");
    store.SetConfigName(root.Name());
    store.AddConfigPath(fmt::format("{}/.local/{}", home != nullptr ? home : "", common_name));
    store.AddConfigPath(fmt::format("{}/{}", Globals().system_config_dir, common_name));
  }
  if (auto read = store.ReadInConfig(); !read) {
    if (!explicit_file.empty()) {
      log::Fatal("unable to read config", log::Framework(), "error", read.error());
    }
    log::Framework().Debug("no config file loaded", "error", read.error());
  }
  store.Set("config", explicit_file);
}

void AddConfigCommands(Command& root) {
  auto& config = root.AddCommand("config", "Manage configuration options");
  config.SetAliases({"conf"});
  config.SetArgs(NoArgs());
  InitConfigShow(config);
}

}  // namespace

Framework New(FrameworkOptions options) {
  State& state = Globals();
  state.replacer = Replacer::Default();
  state.delimiter = "-";
  if (!options.replacer_pairs.empty()) {
    auto replacer = Replacer::FromPairs(options.replacer_pairs);
    if (!replacer) {
      // A programming error of the program, found at start-up.
      std::fprintf(stderr, "cli.New: %s\n", replacer.error().Message().c_str());
      std::abort();
    }
    state.replacer = std::move(*replacer);
  }
  if (!options.delimiter.empty()) state.delimiter = options.delimiter;

  state.store = std::make_unique<Store>(state.delimiter, state.replacer);
  state.root = std::make_unique<Command>();
  Store& store = *state.store;
  Command& root = *state.root;

  root.SetVersion(std::string(version::Version));
  root.SetSilenceErrors(true);
  root.SetPersistentPreRun(OperationalPreRun);
  root.Flags().Bool("version", "", false, "Print version information");
  root.PersistentFlags().String(
      "config", "c", "",
      "Load configuration from this file. The path may be absolute or relative. Supported "
      "extensions: " +
          SupportedExtsText());
  root.AddInitializer(OnCommandInit);
  store.AllowEmptyEnv(true);
  store.AutomaticEnv();

  InitCompletion(root);
  AddConfigCommands(root);
  InitGenerate(root);
  InitLog(root, state.delimiter);
  InitVersion(root);

  auto& annotations = root.Annotations();
  annotations[std::string(kAnnotationType)] = options.type;
  annotations[std::string(kAnnotationPrimary)] = options.primary ? "true" : "false";
  annotations[std::string(kAnnotationCommonName)] = options.common_name;

  if (options.type == kTypeService) ToDaemon(root);
  return Framework{store, root};
}

Result<void> Execute(std::span<const std::string> args) {
  GlobalStore().BindFlags(RootCommand().PersistentFlags());
  return RootCommand().Execute(args);
}

void Run(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // The signals stay unblocked until the signal task starts (it blocks them
  // before any thread of the framework or the program's run function starts,
  // so that every thread inherits the mask): until then, an interrupt ends a
  // command that hangs, for example opening a configuration file that is a
  // FIFO with no writer.
  auto done = Execute(args);  // joins the signal task
  // Back to the default actions for whatever the program does after Run.
  UnblockSignals();
  if (!done) log::Fatal("Command execution failed", log::Framework(), "error", done.error());
}

void Run() {
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> words;
  for (std::string word; std::getline(cmdline, word, '\0');) words.push_back(word);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  Run(static_cast<int>(words.size()), argv.data());
}

Store& GlobalStore() {
  return *Globals().store;
}
Command& RootCommand() {
  return *Globals().root;
}
const std::string& KeyDelimiter() {
  return Globals().delimiter;
}
const Replacer& EnvKeyReplacer() {
  return Globals().replacer;
}

std::string Key(std::initializer_list<std::string_view> parts) {
  return fmt::format("{}", fmt::join(parts, KeyDelimiter()));
}

bool Is(const Command& cmd, std::string_view type) {
  const auto& annotations = cmd.Root().Annotations();
  auto it = annotations.find(std::string(kAnnotationType));
  return it != annotations.end() && it->second == type;
}

bool IsOperational(const Command& cmd) {
  const auto& annotations = cmd.Root().Annotations();
  auto it = annotations.find(std::string(kAnnotationNonOperational));
  return it == annotations.end() || it->second.empty();
}

void ToDaemon(Command& cmd) {
  cmd.SetPreRun(DaemonPreRun);
  cmd.SetPostRun(DaemonPostRun);
  InitPProf(cmd.Root(), KeyDelimiter());
}

Result<void> GracefulShutdown(Command& cmd) {
  const std::vector<std::string>& args = cmd.ParsedArgs();
  if (cmd.PostRun()) {
    if (auto done = cmd.PostRun()(cmd, args); !done) return done;
  }
  for (Command* c = &cmd; c != nullptr; c = c->Parent()) {
    if (c->PersistentPostRun()) return c->PersistentPostRun()(cmd, args);
  }
  return {};
}

std::stop_token ShutdownToken() {
  return Globals().shutdown.get_token();
}

namespace internal {
void RequestShutdown() {
  Globals().shutdown.request_stop();
}
void SetSystemConfigDir(std::string dir) {
  Globals().system_config_dir = std::move(dir);
}
}  // namespace internal

}  // namespace jw::cli
