// The hidden `generate` command and its configuration templates:
//
//   generate config env [--only-config]   an environment file
//   generate config yaml                  a commented YAML file
//   generate config toml                  a commented TOML file
//   generate config usage json            the program's name, type and help texts
//
// Every template shows the settings the program would run with (all layers
// of the store merged), each key with its flag's help text as a comment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/store.h"
#include "utils/error/error.h"

namespace jw::cli {

// Adds `generate` (alias `gen`) with `doc` and `config` below it.
void InitGenerate(Command& root);
// Adds `config` (alias `conf`) with env, yaml, toml and usage below `generate`.
void InitGenerateConfig(Command& generate);

Result<void> GenerateConfigEnvCommandRun(Command& cmd, Args args);
Result<void> GenerateConfigYamlCommandRun(Command& cmd, Args args);
Result<void> GenerateConfigTomlCommandRun(Command& cmd, Args args);
Result<void> GenerateConfigUsageCommandRun(Command& cmd, Args args);

// Wraps `text` greedily at blanks to lines of at most width minus the
// prefix's length, keeps its own line breaks, and puts `prefix` before every
// line. A word longer than the limit is not split. An empty text gives the
// prefix alone.
std::string WrapAndPrefix(std::string_view text, size_t width, std::string_view prefix);

// A YAML node tree in the layout the templates work on: a document holds one
// node; a mapping holds its keys and values in turn (key at even positions).
struct YamlNode {
  enum class Kind { Document, Mapping, Sequence, Scalar };
  Kind kind = Kind::Scalar;
  std::string value;  // scalar text
  bool quoted = false;
  std::string head_comment;  // lines written before a key, "\n" for an empty line
  std::vector<YamlNode> content;
};

// One mapping key of a tree: the key's scalar node and its full path, the
// keys from the top joined with the key delimiter.
struct KeyNode {
  YamlNode* node;
  std::string key;
};

// Parses YAML text into a tree (wrapped in a document node).
Result<YamlNode> ParseYamlTree(std::string_view text);
// Block style with four blanks per level; head comments before their keys.
std::string EmitYamlTree(const YamlNode& document);

// The keys of a tree in tree order; sequences are not entered.
std::vector<KeyNode> YamlFindKeyNodes(YamlNode& node, const std::string& prefix);

// Writes one TOML table of the template, then its nested tables, each level
// indented by two more blanks. Nested tables are named by their full key path
// joined with the key delimiter.
void TomlOut(const Command& cmd, const Value& table, const std::string& prefix, int depth,
             std::string& out);

// True for a table of settings.
bool IsMap(const Value& value);

}  // namespace jw::cli
