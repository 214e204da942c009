// The daemon framework: one root command with the shared subcommands (config,
// version), one process-wide configuration store, the shared flags
// (configuration file, logging and, for services, profiling) and one run
// entry.
//
//   auto [store, root] = cli::New({.type = "service", .primary = true});
//   root.SetUse("jobwarden");
//   root.SetRun(RootCommandRun);
//   root.PersistentFlags().String("podinfo", "i", "/var/lib/ovix/podinfo", "...");
//   int main(int argc, char** argv) { cli::Run(argc, argv); }
//
// A program that wraps the root's pre-run hook (PreRun/SetPreRun) must call the
// hook it replaced, so that the daemon pre-run hook still runs.
//
// Operational commands (the root, help and every command a program adds) set
// up logging and start the signal task in the root's persistent pre-run hook;
// `config`, `version` and the commands below them do neither.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/store.h"
#include "utils/error/error.h"

namespace jw::cli {

// Root annotation keys.
inline constexpr std::string_view kAnnotationType = "type";
inline constexpr std::string_view kAnnotationPrimary = "primary";
inline constexpr std::string_view kAnnotationCommonName = "commonname";
inline constexpr std::string_view kAnnotationNonOperational = "nonoperational";

inline constexpr std::string_view kTypeService = "service";

struct Framework {
  Store& store;
  Command& root;
};

struct FrameworkOptions {
  // The program's type: "service" (kTypeService) makes the root a daemon.
  std::string type;
  bool primary = false;
  // Joins the parts of a key; empty keeps "-".
  std::string delimiter = {};
  // Pairs of texts replaced in a key to name its environment variable;
  // empty keeps "-" -> "_". An odd number of texts aborts the process.
  std::vector<std::string> replacer_pairs = {};
  // The folder name of the configuration files; empty: the root's name.
  std::string common_name = {};
};

// Creates the store and the root command with its shared subcommands and
// flags. Meant to be called once per process (a later call replaces the
// framework state; earlier objects stay alive).
Framework New(FrameworkOptions options);

// Binds the root's persistent flags to the store and executes the command
// line (argv[0] is the program). Returns when the command succeeded; on
// failure logs "Command execution failed" and exits with status 1.
// Run blocks SIGINT, SIGTERM and SIGUSR2 in the calling thread first, so that
// only the signal task receives them: a program must start no thread of its
// own before Run (threads started by hooks and run functions inherit the mask).
void Run(int argc, char** argv);
// The same with the process's own command line.
void Run();
// Binds and executes without ending the process on failure.
Result<void> Execute(std::span<const std::string> args);

// The framework state created by New.
Store& GlobalStore();
Command& RootCommand();
const std::string& KeyDelimiter();
const Replacer& EnvKeyReplacer();

// Builds a framework key from parts with the key delimiter: Key({"log", "level"}).
std::string Key(std::initializer_list<std::string_view> parts);

// The root's "type" annotation equals `type` (any command of the tree).
bool Is(const Command& cmd, std::string_view type);
// The root's "nonoperational" annotation is empty or missing.
bool IsOperational(const Command& cmd);
// Daemon hooks on `cmd` and the profiling flags on the root.
void ToDaemon(Command& cmd);

// Runs the post-run hooks of `cmd` as a normal end of the command would.
Result<void> GracefulShutdown(Command& cmd);

// Requested when the first interrupt or termination signal arrives. A
// command that runs until a signal (a daemon) watches it: its run function
// stops what it started and returns, and the post-run hooks then run on its
// thread, as at any normal end. A second signal ends the process at once
// with status 1.
std::stop_token ShutdownToken();

}  // namespace jw::cli
