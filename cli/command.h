// The command tree: nested commands with aliases, local and persistent flags,
// argument checks, hooks, help and usage output, and one execution of a
// command line.
//
//   Command root("demo", "A demo program");
//   root.PersistentFlags().String("log-level", "", "warning", "Minimum level.");
//   Command& show = root.AddCommand("show <what>", "Show something");
//   show.SetArgs(ExactArgs(1));
//   show.SetRun([](Command& cmd, Args args) -> Result<void> { ... });
//   Result<void> done = root.Execute(args_without_program_name);
//
// One execution, in this order:
//   1. find the command and parse the flags (a parse error ends it),
//   2. --help: print help, stop,
//   3. the root's "version" flag: print the version line, stop,
//   4. no run function: print help, stop,
//   5. the root's initialisers,
//   6. the argument check,
//   7. the nearest persistent pre-run hook (from the command up to the root),
//   8. the pre-run hook,
//   9. required flags, then the run function,
//  10. the post-run hook, then the nearest persistent post-run hook.
// An error ends the execution. Unless usage output is silenced (hooks may do
// that, see SetSilenceUsage), an error prints the command's usage to the error
// stream first. Errors themselves are printed only when errors are not silenced.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flag.h"
#include "utils/error/error.h"
#include "utils/task/group.h"

namespace jw::cli {

class Command;

using Args = std::span<const std::string>;
// Run functions and hooks get the executing command and its positional arguments.
using Hook = std::function<Result<void>(Command& cmd, Args args)>;
using ArgsValidator = std::function<Result<void>(const Command& cmd, Args args)>;
// Called at step 5 of every execution with the executing command.
using Initializer = std::function<void(Command& cmd)>;

// Any positional argument is "unknown command "x" for "path"".
ArgsValidator NoArgs();
ArgsValidator ArbitraryArgs();
// "accepts N arg(s), received M" unless exactly n.
ArgsValidator ExactArgs(size_t n);

class Command {
 public:
  Command() = default;
  explicit Command(std::string use, std::string short_help = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Texts. The name is the first word of the use line.
  const std::string& Use() const { return use_; }
  void SetUse(std::string use) { use_ = std::move(use); }
  std::string Name() const;
  const std::string& Short() const { return short_; }
  void SetShort(std::string text) { short_ = std::move(text); }
  const std::string& Long() const { return long_; }
  void SetLong(std::string text) { long_ = std::move(text); }
  const std::vector<std::string>& Aliases() const { return aliases_; }
  void SetAliases(std::vector<std::string> aliases) { aliases_ = std::move(aliases); }
  // Hidden commands are left out of help output but can be run.
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  // The version string printed for the root's "version" flag.
  const std::string& Version() const { return version_; }
  void SetVersion(std::string version) { version_ = std::move(version); }
  std::map<std::string, std::string>& Annotations() { return annotations_; }
  const std::map<std::string, std::string>& Annotations() const { return annotations_; }
  // Completion candidates for the positional arguments.
  const std::vector<std::string>& ValidArgs() const { return valid_args_; }
  void SetValidArgs(std::vector<std::string> args) { valid_args_ = std::move(args); }

  // Hooks (empty function = none).
  const Hook& Run() const { return run_; }
  void SetRun(Hook hook) { run_ = std::move(hook); }
  const Hook& PreRun() const { return pre_run_; }
  void SetPreRun(Hook hook) { pre_run_ = std::move(hook); }
  const Hook& PostRun() const { return post_run_; }
  void SetPostRun(Hook hook) { post_run_ = std::move(hook); }
  const Hook& PersistentPreRun() const { return persistent_pre_run_; }
  void SetPersistentPreRun(Hook hook) { persistent_pre_run_ = std::move(hook); }
  const Hook& PersistentPostRun() const { return persistent_post_run_; }
  void SetPersistentPostRun(Hook hook) { persistent_post_run_ = std::move(hook); }
  // Without a validator: a command with subcommands rejects positional
  // arguments as unknown commands if it is the root, any other accepts them.
  const ArgsValidator& ArgsCheck() const { return args_check_; }
  void SetArgs(ArgsValidator validator) { args_check_ = std::move(validator); }
  // Initialisers are kept by the root and called for every execution.
  void AddInitializer(Initializer init) { initializers_.push_back(std::move(init)); }

  // Flags.
  FlagSet& Flags() { return local_flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }
  // A flag that this command accepts: local, own persistent, then inherited
  // from the parents (nearest first).
  Flag* FindFlag(std::string_view name) const;
  Flag* FindShorthand(std::string_view shorthand) const;
  // Local and own persistent flags, sorted by name.
  std::vector<Flag*> OwnFlags() const;
  // Persistent flags of the parents, sorted by name.
  std::vector<Flag*> InheritedFlags() const;
  Result<void> MarkFlagRequired(std::string_view name);

  // The tree.
  Command& AddCommand(std::unique_ptr<Command> child);
  Command& AddCommand(std::string use, std::string short_help = {});
  Command* Parent() const { return parent_; }
  Command& Root();
  const Command& Root() const;
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }
  // A direct child by name or alias.
  Command* FindChild(std::string_view name) const;
  // Names from the root down, separated by blanks ("demo config show").
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(run_); }
  // Shown in help: not hidden, and runnable or with shown subcommands.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;

  // State of the current (or last) execution.
  // Positional arguments as parsed.
  const std::vector<std::string>& ParsedArgs() const { return parsed_args_; }
  bool SilenceUsage() const { return silence_usage_; }
  void SetSilenceUsage(bool silence) { silence_usage_ = silence; }
  bool SilenceErrors() const { return silence_errors_; }
  void SetSilenceErrors(bool silence) { silence_errors_ = silence; }

  // Output streams; a command without its own uses its parent's, the root
  // standard output and standard error.
  std::ostream& Out() const;
  std::ostream& Err() const;
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }

  std::string UsageString() const;
  std::string HelpString() const;

  // Executes a command line (without the program name) on the tree of this
  // root command. Help output counts as success. Tasks started with
  // GoWhileExecuting are stopped and joined before it returns; one that
  // failed makes a successful execution fail.
  Result<void> Execute(std::span<const std::string> args);

  // Runs `task` on a thread of its own for the rest of the tree's current
  // execution (for hooks: the signal task, the readiness server). False
  // outside an execution.
  bool GoWhileExecuting(std::string name, task::Task task);

 private:
  struct Found;
  Found Find(std::span<const std::string> args);
  Result<void> ExecuteTree(std::span<const std::string> args);
  Result<void> ExecuteCommand(Command& cmd, std::vector<std::string> flag_args);
  Result<void> RunHooks(Command& cmd);
  void PrepareExecution();
  void AddHelpCommand();

  std::string use_;
  std::string short_;
  std::string long_;
  std::vector<std::string> aliases_;
  bool hidden_ = false;
  std::string version_;
  std::map<std::string, std::string> annotations_;
  std::vector<std::string> valid_args_;

  Hook run_;
  Hook pre_run_;
  Hook post_run_;
  Hook persistent_pre_run_;
  Hook persistent_post_run_;
  ArgsValidator args_check_;
  std::vector<Initializer> initializers_;

  FlagSet local_flags_;
  FlagSet persistent_flags_;

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;

  std::vector<std::string> parsed_args_;
  bool silence_usage_ = false;
  bool silence_errors_ = false;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  // The root's: the tasks of the execution in progress, or null.
  task::Group* execution_tasks_ = nullptr;
};

}  // namespace jw::cli
