/*
 * Runs a tree of commands, from the argument list down to the function of the chosen command.
 * Execute opens a task group; ExecuteTree then adds the help command, resets the flags and lets
 * Find walk down the tree by name. ExecuteCommand parses what is left against the found command,
 * answers help and version requests, and otherwise hands over to RunHooks. Parents own their
 * children, and parent_ points back up, which is how persistent flags, streams and persistent
 * hooks reach subcommands. Errors from parsing and running come back as a Result and are printed
 * in ExecuteTree unless silenced.
 */
#include "cli/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <optional>

namespace jw::cli {

// RunHooks calls the validator after parsing, so args holds positional words only, and flags do
// not count against the limit.
ArgsValidator NoArgs() {
  return [](const Command& cmd, Args args) -> Result<void> {
    if (!args.empty()) {
      return Fail(fmt::format("unknown command \"{}\" for \"{}\"", args[0], cmd.CommandPath()));
    }
    return {};
  };
}

ArgsValidator ArbitraryArgs() {
  return [](const Command&, Args) -> Result<void> { return {}; };
}

ArgsValidator ExactArgs(size_t n) {
  // n is copied into the closure, because the validator is called long after this function has
  // returned.
  return [n](const Command&, Args args) -> Result<void> {
    if (args.size() != n) {
      return Fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

Command::Command(std::string use, std::string short_help)
    : use_(std::move(use)), short_(std::move(short_help)) {}

std::string Command::Name() const {
  // The name is the first word of the use text: "serve [dir]" gives "serve".
  auto blank = use_.find(' ');
  return blank == std::string::npos ? use_ : use_.substr(0, blank);
}

// Looks at the local flags first, then at persistent flags from this command up to the root, so
// the nearest definition wins. Local flags of a parent are not seen: a flag that subcommands
// should accept must be persistent. Returns null for an unknown name.
Flag* Command::FindFlag(std::string_view name) const {
  if (Flag* f = local_flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::FindShorthand(std::string_view shorthand) const {
  if (Flag* f = local_flags_.LookupShorthand(shorthand)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (Flag* f = c->persistent_flags_.LookupShorthand(shorthand)) return f;
  }
  return nullptr;
}

namespace {
void SortByName(std::vector<Flag*>& flags) {
  std::sort(flags.begin(), flags.end(), [](Flag* a, Flag* b) { return a->Name() < b->Name(); });
}
}  // namespace

std::vector<Flag*> Command::OwnFlags() const {
  std::vector<Flag*> flags = local_flags_.Sorted();
  for (Flag* f : persistent_flags_.Sorted()) flags.push_back(f);
  SortByName(flags);
  return flags;
}

// Walks upwards, so when a farther ancestor has a flag of the same name, the nearer one is already
// listed and the farther one is skipped. This matches the lookup order of FindFlag, so help and
// CheckRequired deal with the same flag that parsing sets.
std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> flags;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (Flag* f : c->persistent_flags_.Sorted()) {
      bool shadowed =
          local_flags_.Lookup(f->Name()) != nullptr ||
          persistent_flags_.Lookup(f->Name()) != nullptr ||
          std::any_of(flags.begin(), flags.end(), [&](Flag* g) { return g->Name() == f->Name(); });
      if (!shadowed) flags.push_back(f);
    }
  }
  SortByName(flags);
  return flags;
}

Result<void> Command::MarkFlagRequired(std::string_view name) {
  // The flag must already be defined here or be persistent on an ancestor. FindFlag returns the
  // shared object, so marking an inherited flag makes it required for the other commands that
  // inherit it too.
  Flag* flag = FindFlag(name);
  if (flag == nullptr) return Fail(fmt::format("no such flag -{}", name));
  flag->SetRequired(true);
  return {};
}

// Takes ownership and sets the back pointer. The returned reference stays valid when more children
// are added, because a growing vector moves the unique_ptrs and not the commands.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::AddCommand(std::string use, std::string short_help) {
  return AddCommand(std::make_unique<Command>(std::move(use), std::move(short_help)));
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// Names are tried on all children before aliases, so an alias cannot hide a sibling of that name,
// whatever the order in which they were added.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& child : children_) {
    if (child->Name() == name) return child.get();
  }
  for (const auto& child : children_) {
    const auto& aliases = child->aliases_;
    if (std::find(aliases.begin(), aliases.end(), name) != aliases.end()) return child.get();
  }
  return nullptr;
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

// Recurses through HasAvailableSubCommands: a group without a function of its own is available as
// soon as something visible below it can run. A hidden command keeps its whole subtree out of this
// test.
bool Command::IsAvailable() const {
  if (hidden_) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

// The nearest stream set on the way to the root wins, so setting it once on the root redirects the
// whole tree.
std::ostream& Command::Out() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->out_ != nullptr) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::Err() const {
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (c->err_ != nullptr) return *c->err_;
  }
  return std::cerr;
}

namespace {

std::string TrimRight(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r')) {
    text.pop_back();
  }
  return text;
}

// Use supplies the argument hints that CommandPath leaves out. "[flags]" is added only if the use
// text does not already place it.
std::string UseLine(const Command& cmd) {
  std::string line =
      cmd.Parent() == nullptr ? cmd.Use() : cmd.Parent()->CommandPath() + " " + cmd.Use();
  bool has_flags = !cmd.OwnFlags().empty() || !cmd.InheritedFlags().empty();
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

}  // namespace

std::string Command::UsageString() const {
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine(*this);
  if (HasAvailableSubCommands()) out += "\n  " + CommandPath() + " [command]";
  if (!aliases_.empty()) {
    out += "\n\nAliases:\n  " + Name();
    for (const auto& alias : aliases_) out += ", " + alias;
  }
  if (HasAvailableSubCommands()) {
    // The width covers each child, hidden ones included, and is at least 11, so the resize below
    // pads but does not cut a name. With a width of 11, "serve" gets 6 blanks and the descriptions
    // start after 2 + 11 + 1 characters.
    size_t width = 11;
    for (const auto& c : children_) width = std::max(width, c->Name().size());
    out += "\n\nAvailable Commands:";
    std::vector<const Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    for (const Command* c : sorted) {
      if (!c->IsAvailable() && c->Name() != "help") continue;
      std::string name = c->Name();
      name.resize(width, ' ');
      out += "\n  " + name + " " + c->Short();
    }
  }
  std::vector<Flag*> own = OwnFlags();
  std::string own_text = TrimRight(FlagUsages(own));
  if (!own_text.empty()) out += "\n\nFlags:\n" + own_text;
  std::string inherited_text = TrimRight(FlagUsages(InheritedFlags()));
  if (!inherited_text.empty()) out += "\n\nGlobal Flags:\n" + inherited_text;
  if (HasAvailableSubCommands()) {
    out +=
        "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  }
  out += '\n';
  return out;
}

std::string Command::HelpString() const {
  std::string out;
  std::string text = TrimRight(long_.empty() ? short_ : long_);
  if (!text.empty()) out += text + "\n\n";
  // A command with neither a function nor children has nothing to call, so only its description is
  // shown.
  if (Runnable() || !children_.empty()) out += UsageString();
  return out;
}

// ---- finding the command --------------------------------------------------

namespace {

// True when the flag named by a "--name" or "-x" argument takes the next
// argument as its value (booleans do not).
bool TakesNextArg(const Command& cmd, std::string_view arg) {
  // This has to agree with ParseCommandLine on which flags consume an argument; otherwise a flag's
  // value could be taken for a command name. An unknown flag is treated as taking none and is left
  // for the parser to report.
  if (arg.find('=') != std::string_view::npos) return false;
  if (arg.starts_with("--")) {
    const Flag* f = cmd.FindFlag(arg.substr(2));
    return f != nullptr && f->Kind() != FlagKind::Bool;
  }
  // "-abc": booleans may be combined; the first value flag takes the rest of
  // the argument, or the next argument when nothing is left.
  std::string_view shorts = arg.substr(1);
  // With v a boolean and o taking a value, "-vo" stops at i = 1 and 2 == 2 says that the value is
  // the next argument. "-vofile" also stops at i = 1, but 2 != 6, so the value is in the argument
  // itself.
  for (size_t i = 0; i < shorts.size(); ++i) {
    const Flag* f = cmd.FindShorthand(shorts.substr(i, 1));
    if (f == nullptr) return false;
    if (f->Kind() != FlagKind::Bool) return i + 1 == shorts.size();
  }
  return false;
}

// Index of the first positional argument, skipping flags and their values.
std::optional<size_t> FirstPositional(const Command& cmd, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // Everything after "--" is plain data, so no command name is looked for there. A lone "-" or
    // an empty string fails the next test and counts as positional, as it does in
    // ParseCommandLine.
    if (s == "--") return std::nullopt;
    if (s.size() > 1 && s[0] == '-') {
      if (TakesNextArg(cmd, s)) ++i;
      continue;
    }
    return i;
  }
  return std::nullopt;
}

// Covers the whole subtree, so that values set in one Execute do not carry over to the next one on
// the same tree.
void ResetFlags(Command& cmd) {
  for (Flag* f : cmd.Flags().Sorted()) f->Reset();
  for (Flag* f : cmd.PersistentFlags().Sorted()) f->Reset();
  for (const auto& child : cmd.Commands()) ResetFlags(*child);
}

std::string FlagLabel(const Flag& flag) {
  if (flag.Shorthand().empty()) return "--" + flag.Name();
  return "-" + flag.Shorthand() + ", --" + flag.Name();
}

Result<void> SetFlag(Flag& flag, std::string_view value) {
  if (auto set = flag.Set(value); !set) {
    return Fail(fmt::format("invalid argument \"{}\" for \"{}\" flag: {}", value, FlagLabel(flag),
                            set.error().Message()));
  }
  return {};
}

// Parses the flags of `cmd` out of `args`; returns the positional arguments.
Result<std::vector<std::string>> ParseCommandLine(Command& cmd, std::span<const std::string> args) {
  std::vector<std::string> positional;
  size_t i = 0;
  const size_t n = args.size();
  while (i < n) {
    const std::string& arg = args[i++];
    if (arg == "--") {
      // i is already past the "--", which is itself dropped. The rest is copied unparsed, even
      // words that start with a dash.
      positional.insert(positional.end(), args.begin() + static_cast<ptrdiff_t>(i), args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg[1] == '-') {
      std::string_view body = std::string_view(arg).substr(2);
      if (body.empty() || body[0] == '-' || body[0] == '=') {
        return Fail(fmt::format("bad flag syntax: {}", arg));
      }
      // Without "=", eq is npos and the name is the whole body. A boolean does not take the next
      // argument: "--verbose false" sets it to true and leaves "false" as a positional, so
      // switching it off needs "--verbose=false".
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Flag* flag = cmd.FindFlag(name);
      if (flag == nullptr) return Fail(fmt::format("unknown flag: --{}", name));
      std::string value;
      if (eq != std::string_view::npos) {
        value = std::string(body.substr(eq + 1));
      } else if (flag->Kind() == FlagKind::Bool) {
        value = "true";
      } else if (i < n) {
        // The next argument is taken whatever it looks like: "--out -x" sets out to "-x".
        value = args[i++];
      } else {
        return Fail(fmt::format("flag needs an argument: {}", arg));
      }
      if (auto set = SetFlag(*flag, value); !set) return Fail(set.error());
      continue;
    }
    std::string_view shorts = std::string_view(arg).substr(1);
    // Handles one letter per round. With v a boolean and o taking a value, "-vofile" sets v to
    // true and then gives o the rest, "file"; "-o=file" gives the same value without the equals
    // sign. Each branch shortens shorts or returns, so the loop ends.
    while (!shorts.empty()) {
      std::string_view c = shorts.substr(0, 1);
      Flag* flag = cmd.FindShorthand(c);
      if (flag == nullptr) {
        return Fail(fmt::format("unknown shorthand flag: '{}' in {}", c, arg));
      }
      std::string value;
      if (shorts.size() > 1 && shorts[1] == '=') {
        value = std::string(shorts.substr(2));
        shorts = {};
      } else if (flag->Kind() == FlagKind::Bool) {
        value = "true";
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        value = std::string(shorts.substr(1));
        shorts = {};
      } else if (i < n) {
        value = args[i++];
        shorts = {};
      } else {
        return Fail(fmt::format("flag needs an argument: '{}' in {}", c, arg));
      }
      if (auto set = SetFlag(*flag, value); !set) return Fail(set.error());
    }
  }
  return positional;
}

// Only a root with subcommands refuses positional words. Below the root, or in a program without
// subcommands, they pass as ordinary arguments.
Result<void> LegacyArgs(const Command& cmd, Args args) {
  if (cmd.Commands().empty()) return {};
  if (cmd.Parent() == nullptr && !args.empty()) {
    return Fail(fmt::format("unknown command \"{}\" for \"{}\"", args[0], cmd.CommandPath()));
  }
  return {};
}

// Gathers the missing names before failing, so that one message covers them all. The test goes by
// Changed and not by the flag's value.
Result<void> CheckRequired(const Command& cmd) {
  std::vector<std::string> missing;
  std::vector<Flag*> flags = cmd.OwnFlags();
  for (Flag* f : cmd.InheritedFlags()) flags.push_back(f);
  SortByName(flags);
  for (Flag* f : flags) {
    if (f->Required() && !f->Changed()) missing.push_back("\"" + f->Name() + "\"");
  }
  if (missing.empty()) return {};
  return Fail(fmt::format("required flag(s) {} not set", fmt::join(missing, ", ")));
}

}  // namespace

struct Command::Found {
  Command* cmd;
  std::vector<std::string> args;  // the command line without the command names
};

// Each round removes the matched name and goes on in that child, while flags before it stay: with
// v a boolean, ["-v", "sub", "x"] becomes ["-v", "x"] for sub. From then on, the child's flags
// decide which values to skip. A word that matches no child ends the walk and stays as an
// argument.
Command::Found Command::Find(std::span<const std::string> args) {
  Found found{this, std::vector<std::string>(args.begin(), args.end())};
  while (true) {
    auto index = FirstPositional(*found.cmd, found.args);
    if (!index) break;
    Command* child = found.cmd->FindChild(found.args[*index]);
    if (child == nullptr) break;
    found.args.erase(found.args.begin() + static_cast<ptrdiff_t>(*index));
    found.cmd = child;
  }
  return found;
}

namespace {
// A help flag that is already in reach, defined by the program or left from an earlier run, is
// kept. The shorthand "h" is given only if no other flag in reach uses it.
void EnsureHelpFlag(Command& cmd) {
  if (cmd.FindFlag("help") != nullptr) return;
  cmd.Flags().Bool("help", cmd.FindShorthand("h") == nullptr ? "h" : "", false,
                   "help for " + cmd.Name());
}
}  // namespace

void Command::AddHelpCommand() {
  // PrepareExecution calls this on each run, so an existing help child, whether the program's own
  // or one added earlier, must stop it from adding another.
  if (children_.empty() || FindChild("help") != nullptr) return;
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->SetLong(fmt::format(
      "Help provides help for any command in the application.\nSimply type {} help [path to "
      "command] for full details.",
      Name()));
  help->SetArgs(ArbitraryArgs());
  help->SetRun([](Command& cmd, Args args) -> Result<void> {
    Command& root = cmd.Root();
    // If the first word matches nothing, Find returns the root itself, which together with
    // non-empty args means an unknown topic. A later word that does not match is ignored: "help
    // sub other" shows the help of sub.
    Found found = root.Find(args);
    if (found.cmd == &root && !args.empty()) {
      cmd.Out() << fmt::format("Unknown help topic [`{}`]\n", fmt::join(args, " "));
      cmd.Out() << root.UsageString();
    } else {
      // ExecuteTree gave the help flag to the help command, not to the topic; without this call
      // the topic's usage could lack its --help line.
      EnsureHelpFlag(*found.cmd);
      cmd.Out() << found.cmd->HelpString();
    }
    cmd.Out().flush();
    return {};
  });
  AddCommand(std::move(help));
}

void Command::PrepareExecution() {
  // Must happen before Find, or the word "help" would match no child.
  AddHelpCommand();
  ResetFlags(*this);
}

bool Command::GoWhileExecuting(std::string name, task::Task task) {
  // The group is looked up on the root, so it is there only while Execute runs on the root. At
  // other times the call returns false and the task is not handed on.
  task::Group* tasks = Root().execution_tasks_;
  return tasks != nullptr && tasks->Go(std::move(name), std::move(task));
}

Result<void> Command::Execute(std::span<const std::string> args) {
  task::Group tasks;
  execution_tasks_ = &tasks;
  Result<void> result = ExecuteTree(args);
  // Cleared before the local group goes out of scope; later calls of GoWhileExecuting then return
  // false.
  execution_tasks_ = nullptr;
  Result<void> stopped = tasks.Stop();
  // The command's own error outranks one from stopping the tasks. A stop error comes after
  // ExecuteTree has done its printing, so it is only returned.
  if (result && !stopped) return stopped;
  return result;
}

Result<void> Command::ExecuteTree(std::span<const std::string> args) {
  PrepareExecution();
  Found found = Find(args);
  Command& cmd = *found.cmd;
  // Must precede parsing, which would otherwise report --help as unknown. Find has run by then,
  // but it treats an unknown flag as taking no value, so "app --help sub" still reaches sub.
  EnsureHelpFlag(cmd);
  // Hooks may silence usage output for this execution only.
  const bool silence_usage = cmd.silence_usage_;
  auto result = ExecuteCommand(cmd, std::move(found.args));
  if (!result) {
    if (!silence_errors_ && !cmd.silence_errors_) {
      cmd.Err() << "Error: " << result.error().Message() << "\n";
    }
    // Read after the run, so a hook's change to cmd takes effect. Either the command being
    // executed or the one found can silence the output.
    if (!silence_usage_ && !cmd.silence_usage_) cmd.Err() << cmd.UsageString() << "\n";
    cmd.Err().flush();
  }
  cmd.silence_usage_ = silence_usage;
  return result;
}

Result<void> Command::ExecuteCommand(Command& cmd, std::vector<std::string> flag_args) {
  // A parse error returns before the help test below, so --help next to an unknown flag gives the
  // error and not the help text.
  auto positional = ParseCommandLine(cmd, flag_args);
  if (!positional) return Fail(positional.error());
  cmd.parsed_args_ = std::move(*positional);
  // Without a validator the root rejects positional arguments as unknown
  // commands before anything else (also before help).
  if (!cmd.args_check_) {
    if (auto checked = LegacyArgs(cmd, cmd.parsed_args_); !checked) return checked;
  }

  if (const Flag* help = cmd.FindFlag("help"); help != nullptr && help->AsBool()) {
    cmd.Out() << cmd.HelpString();
    cmd.Out().flush();
    return {};
  }
  // Only a local boolean flag counts, and only if the command has a version text. A command can
  // thus use a flag named version that takes a value for its own purpose.
  if (const Flag* version = cmd.Flags().Lookup("version");
      version != nullptr && version->Kind() == FlagKind::Bool && version->AsBool() &&
      !cmd.version_.empty()) {
    std::string name = cmd.Name();
    cmd.Out() << (name.empty() ? "" : name + " ") << "version " << cmd.version_ << "\n";
    cmd.Out().flush();
    return {};
  }
  // A command that only groups others is not an error: it prints its help and succeeds, without
  // hooks or a check of required flags.
  if (!cmd.Runnable()) {
    cmd.Out() << cmd.HelpString();
    cmd.Out().flush();
    return {};
  }
  return RunHooks(cmd);
}

Result<void> Command::RunHooks(Command& cmd) {
  // These are the initializers of the command Execute was called on, not those of cmd. They run
  // before the argument check, but not for help or version requests, which have returned by now.
  for (const Initializer& init : initializers_) init(cmd);
  const std::vector<std::string>& args = cmd.parsed_args_;
  // The validator and the hooks share this view of parsed_args_, so the vector must not change
  // until the last hook has returned.
  Args view(args);

  if (cmd.args_check_) {
    if (auto checked = cmd.args_check_(cmd, view); !checked) return checked;
  }

  // Only the nearest persistent hook runs: one on cmd replaces those of its ancestors instead of
  // adding to them. It is given cmd, even when it was set on a parent.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (c->persistent_pre_run_) {
      if (auto r = c->persistent_pre_run_(cmd, view); !r) return r;
      break;
    }
  }
  if (cmd.pre_run_) {
    if (auto r = cmd.pre_run_(cmd, view); !r) return r;
  }
  // Checked after the pre-run hooks, so these run even when a required flag is missing, and their
  // errors come first.
  if (auto r = CheckRequired(cmd); !r) return r;
  if (auto r = cmd.run_(cmd, view); !r) return r;
  if (cmd.post_run_) {
    if (auto r = cmd.post_run_(cmd, view); !r) return r;
  }
  // Reached only if run_ and post_run_ succeeded, so cleanup that must also follow a failure does
  // not belong in these hooks. As before the run, the nearest hook is the only one called.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (c->persistent_post_run_) return c->persistent_post_run_(cmd, view);
  }
  return {};
}

}  // namespace jw::cli
