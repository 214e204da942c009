/*
 * Prints configuration templates built from the merged settings, and a JSON description of the
 * program. The env, yaml and toml runs each build their whole text in one string, open it with the
 * same header and pass it to WriteOrDie. YAML takes a detour: the settings are encoded to text,
 * parsed into a YamlNode tree, given comments by key path and emitted again, while env and TOML
 * text comes straight from the values. A setting gets its help text when a flag's name equals its
 * full key path. The usage command has its own write path and returns a failed write as an error.
 */
#include "cli/gen.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <ostream>

#include "cli/cli.h"
#include "cli/codec.h"
#include "cli/doc.h"
#include "utils/log/log.h"

namespace jw::cli {

namespace {

// The width counts the prefix too, so "# " leaves 76 characters of text on a line.
constexpr size_t kCommentWidth = 78;
constexpr std::string_view kCommentPrefix = "# ";

// Templates go to the standard output in one piece; a failed write ends the
// process, as a half-written template is of no use to anyone.
void WriteOrDie(const Command& cmd, std::string_view text) {
  std::ostream& out = cmd.Out();
  out << text;
  // A buffered stream may meet the device's error only when it is flushed, so the state is tested
  // after this call and not right after the insertion.
  out.flush();
  if (!out) {
    log::Fatal("unable to output print", log::Framework(), "error",
               Error("write to the standard output failed"));
  }
}

// Ends with a single newline. The env and TOML runs add a second one to get an empty line before
// the first entry; the YAML run does not, because the comment of its first key starts with an
// empty line already.
std::string Header(const Command& root) {
  return WrapAndPrefix(root.Name() + " configuration file", kCommentWidth, kCommentPrefix) +
         "\n\n" + WrapAndPrefix(root.Long(), kCommentWidth, kCommentPrefix) + "\n";
}

// An empty array passes as well, since all_of is true for an empty range. It therefore becomes an
// empty value in the env template and [] in TOML.
bool IsStringList(const Value& value) {
  return value.is_array() &&
         std::all_of(value.begin(), value.end(), [](const Value& v) { return v.is_string(); });
}

// A value as plain text: strings unquoted, lists as "[a b]".
std::string PlainText(const Value& value) {
  switch (value.type()) {
    case Value::value_t::string:
      return value.get<std::string>();
    case Value::value_t::null:
      return "";
    case Value::value_t::number_float:
      return fmt::format("{}", value.get<double>());
    case Value::value_t::array: {
      std::vector<std::string> items;
      // Nested lists recurse, so [["a","b"],1] becomes "[[a b] 1]".
      for (const auto& item : value) items.push_back(PlainText(item));
      return fmt::format("[{}]", fmt::join(items, " "));
    }
    // Booleans, integers and records come out as JSON. The -1 keeps the text on one line, which
    // the line-based templates need, and false leaves non-ASCII characters unescaped.
    default:
      // A record read from a file may hold bytes that are not UTF-8; they are
      // shown replaced rather than thrown out of the writer.
      return value.dump(-1, ' ', false, Value::error_handler_t::replace);
  }
}

// A list of strings is joined with a comma and a blank, so ["a","b"] gives "a, b", where PlainText
// would give "[a b]". A key without a value gives empty text, and its line ends at the "=".
std::string EnvValue(const std::optional<Value>& value) {
  if (!value) return "";
  if (IsStringList(*value)) {
    std::vector<std::string> items;
    for (const auto& item : *value) items.push_back(item.get<std::string>());
    return fmt::format("{}", fmt::join(items, ", "));
  }
  return PlainText(*value);
}

Value TemplateSettings() {
  Value settings = GlobalStore().AllSettings();
  // The key `config` names the configuration file itself and so does not belong inside one. Only
  // this local copy loses it; the env template reads the store directly and can still print it.
  settings.erase("config");
  return settings;
}

}  // namespace

std::string WrapAndPrefix(std::string_view text, size_t width, std::string_view prefix) {
  // The subtraction is unsigned and would wrap to a huge limit if the prefix were longer than the
  // width. A limit of 0 puts each word on a line of its own: "x y" with width 3 and a
  // four-character prefix gives two lines.
  const size_t limit = width > prefix.size() ? width - prefix.size() : 0;
  std::vector<std::string> lines;
  size_t start = 0;
  // Each round handles one line of the input. The body runs at least once, which is how an empty
  // text still yields one line holding just the prefix.
  while (true) {
    size_t end = text.find('\n', start);
    std::string_view paragraph =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string line;
    bool first = true;
    size_t pos = 0;
    while (true) {
      size_t blank = paragraph.find(' ', pos);
      // Two blanks in a row give an empty word, which is joined like any other, so inner runs of
      // blanks survive where the line has room.
      std::string_view word = paragraph.substr(
          pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
      // A flag is used instead of testing for an empty line, because a paragraph that starts with
      // a blank has an empty first word; the test would take the second word as the first and drop
      // that blank. For later words the joining blank counts: with limit 8, "abcd" and "efg" make
      // 4 + 1 + 3 = 8 and still fit.
      if (first) {
        line = word;
        first = false;
      } else if (line.size() + 1 + word.size() <= limit) {
        line += ' ';
        line += word;
      } else {
        lines.push_back(std::move(line));
        // The old content was moved away just above; this assignment gives the string a defined
        // value again.
        line = word;
      }
      if (blank == std::string_view::npos) break;
      pos = blank + 1;
    }
    // Pushed even when empty, so an empty input line stays as a prefix-only line.
    lines.push_back(std::move(line));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out;
  // Newlines go between lines and not after the last one, so callers add their own.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += prefix;
    out += lines[i];
  }
  return out;
}

bool IsMap(const Value& value) {
  return value.is_object();
}

// ---- env --------------------------------------------------------------------

Result<void> GenerateConfigEnvCommandRun(Command& cmd, Args) {
  const Command& root = cmd.Root();
  const Store& store = GlobalStore();
  std::string out = Header(root) + "\n";
  std::vector<std::string> keys;
  // With --only-config the list holds the single key `config`, whether or not the store has a
  // value for it; a missing value prints as an empty one.
  const Flag* only_config = cmd.Flags().Lookup("only-config");
  if (only_config != nullptr && only_config->AsBool()) {
    keys = {"config"};
  } else {
    keys = store.AllKeys();
    // Sorting fixes the order of the output, whatever order the store lists its keys in.
    std::sort(keys.begin(), keys.end());
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    // A key that only the configuration file has carries no comment.
    if (const Flag* flag = root.FindFlag(key)) {
      out += WrapAndPrefix(flag->Usage(), kCommentWidth, kCommentPrefix) + "\n";
    }
    std::string name = store.EnvName(key);
    out += name + "=" + EnvValue(store.Get(key)) + "\n";
    // The empty line separates entries, so the file ends with one newline and no empty line.
    if (i + 1 < keys.size()) out += "\n";
  }
  WriteOrDie(cmd, out);
  return {};
}

// ---- yaml -------------------------------------------------------------------

namespace {

// Copies the parsed document recursively into YamlNode, whose nodes can carry comments. Parsing
// first means that the text produced by the encoder decides which scalars are quoted.
YamlNode FromYamlCpp(const YAML::Node& node) {
  YamlNode out;
  switch (node.Type()) {
    case YAML::NodeType::Map:
      out.kind = YamlNode::Kind::Mapping;
      for (const auto& entry : node) {
        // Key and value are pushed in turn. YamlFindKeyNodes and EmitMapping tell them apart by
        // even and odd position alone, so neither may be left out.
        out.content.push_back(FromYamlCpp(entry.first));
        out.content.push_back(FromYamlCpp(entry.second));
      }
      break;
    case YAML::NodeType::Sequence:
      out.kind = YamlNode::Kind::Sequence;
      for (const auto& item : node) out.content.push_back(FromYamlCpp(item));
      break;
    case YAML::NodeType::Scalar:
      out.value = node.Scalar();
      // A quoted scalar carries the non-specific tag "!".
      out.quoted = node.Tag() == "!";
      break;
    // A null has no scalar text in yaml-cpp. It becomes an unquoted "null", so `~` and an absent
    // value are both written back as null.
    default:
      out.value = "null";
  }
  return out;
}

std::string ScalarText(const YamlNode& node) {
  // Quoting has to survive: the text "true" written bare would read back as a boolean. Whatever
  // the style was before, it comes out in double quotes.
  if (!node.quoted) return node.value;
  YAML::Emitter emitter;
  emitter << YAML::DoubleQuoted << node.value;
  return emitter.c_str();
}

// Renders a node and everything below it on one line, as in {k: v, l: [1, 2]}. Head comments are
// not written here, since a YAML comment runs to the end of its line.
std::string FlowText(const YamlNode& node) {
  std::vector<std::string> items;
  switch (node.kind) {
    case YamlNode::Kind::Mapping:
      // Testing i + 1 against the size avoids computing size() - 1, which would wrap for an empty
      // mapping.
      for (size_t i = 0; i + 1 < node.content.size(); i += 2) {
        items.push_back(ScalarText(node.content[i]) + ": " + FlowText(node.content[i + 1]));
      }
      // Doubled braces are literal ones in a format string, so the item "k: v" gives "{k: v}".
      return fmt::format("{{{}}}", fmt::join(items, ", "));
    case YamlNode::Kind::Sequence:
      for (const auto& item : node.content) items.push_back(FlowText(item));
      return fmt::format("[{}]", fmt::join(items, ", "));
    default:
      return ScalarText(node);
  }
}

void EmitHeadComment(std::string_view comment, const std::string& indent, std::string& out) {
  // Leading newlines become truly empty lines, without the indent. At an indent of four, "\n# a\n#
  // b" gives an empty line and then two lines starting with four blanks.
  while (comment.starts_with('\n')) {
    out += '\n';
    comment.remove_prefix(1);
  }
  // A comment of newlines only is finished here; the loop below would still write a line holding
  // nothing but the indent.
  if (comment.empty()) return;
  size_t start = 0;
  while (true) {
    size_t end = comment.find('\n', start);
    out += indent;
    out += comment.substr(start, end == std::string_view::npos ? end : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

void EmitMapping(const YamlNode& mapping, size_t depth, std::string& out) {
  const std::string indent(depth * 4, ' ');
  for (size_t i = 0; i + 1 < mapping.content.size(); i += 2) {
    const YamlNode& key = mapping.content[i];
    const YamlNode& value = mapping.content[i + 1];
    EmitHeadComment(key.head_comment, indent, out);
    out += indent + ScalarText(key) + ":";
    // Only a mapping with content opens a deeper block. An empty one is written as {} by the last
    // branch, because a key with nothing after it would read back as null. The same holds for an
    // empty sequence and [].
    if (value.kind == YamlNode::Kind::Mapping && !value.content.empty()) {
      out += "\n";
      EmitMapping(value, depth + 1, out);
    } else if (value.kind == YamlNode::Kind::Sequence && !value.content.empty()) {
      out += "\n";
      // Items stay on one line each, so a record in a list is written as "- {k: v}" and its keys
      // get no comments, in step with YamlFindKeyNodes.
      for (const auto& item : value.content) {
        out += std::string((depth + 1) * 4, ' ') + "- " + FlowText(item) + "\n";
      }
    } else {
      out += " " + FlowText(value) + "\n";
    }
  }
}

}  // namespace

Result<YamlNode> ParseYamlTree(std::string_view text) {
  // yaml-cpp reports syntax errors by throwing; they are turned into a failed Result here, so that
  // callers need only one way of checking.
  try {
    YamlNode document;
    document.kind = YamlNode::Kind::Document;
    document.content.push_back(FromYamlCpp(YAML::Load(std::string(text))));
    return document;
  } catch (const std::exception& e) {
    return Fail(fmt::format("yaml: {}", e.what()));
  }
}

std::string EmitYamlTree(const YamlNode& document) {
  std::string out;
  for (const auto& node : document.content) {
    // A top-level sequence or scalar goes on one line in flow form. An empty top-level mapping
    // writes nothing.
    if (node.kind == YamlNode::Kind::Mapping) {
      EmitMapping(node, 0, out);
    } else {
      out += FlowText(node) + "\n";
    }
  }
  return out;
}

std::vector<KeyNode> YamlFindKeyNodes(YamlNode& node, const std::string& prefix) {
  // The results point into the tree that was passed in. It must outlive them, and no `content`
  // vector on the way may be resized while they are in use.
  std::vector<KeyNode> found;
  for (size_t i = 0; i < node.content.size(); ++i) {
    YamlNode& child = node.content[i];
    std::vector<KeyNode> below;
    // This is the step from a document to its top mapping, which adds nothing to the path. Inside
    // a mapping, position 0 normally holds a scalar key and falls to the next branch.
    if (i == 0 && child.kind == YamlNode::Kind::Mapping) {
      below = YamlFindKeyNodes(child, prefix);
    } else if (i % 2 == 0 && child.kind == YamlNode::Kind::Scalar) {
      found.push_back(KeyNode{&child, prefix + child.value});
    } else if (i % 2 == 1 && child.kind == YamlNode::Kind::Mapping) {
      // The key of this value sits one position before it. With "-" as the delimiter, `deep` below
      // `x` below `a` gets the path "a-x-deep".
      below = YamlFindKeyNodes(child, prefix + node.content[i - 1].value + KeyDelimiter());
    }
    // Appended after the parent key, which was found in the round before, so parents come ahead of
    // their children.
    for (auto& k : below) found.push_back(std::move(k));
  }
  return found;
}

Result<void> GenerateConfigYamlCommandRun(Command& cmd, Args) {
  const Command& root = cmd.Root();
  auto text = EncodeConfig("yaml", TemplateSettings(), KeyDelimiter());
  if (!text) return Fail(text.error());
  auto tree = ParseYamlTree(*text);
  if (!tree) return Fail(tree.error());

  std::map<std::string, std::string> usages;
  for (const Flag* flag : root.PersistentFlags().Sorted()) {
    if (flag->Name() == "config") continue;
    // Stored under the flag's full name, which is compared below with the joined path of a key:
    // `level` under `log` matches the flag "log-level".
    usages[flag->Name()] = WrapAndPrefix(flag->Usage(), kCommentWidth, kCommentPrefix);
  }
  for (KeyNode& k : YamlFindKeyNodes(*tree, "")) {
    auto usage = usages.find(k.key);
    // The leading newline puts an empty line before each key. A key without a flag, such as a
    // group, gets that empty line and no text.
    k.node->head_comment = "\n" + (usage == usages.end() ? "" : usage->second);
  }

  std::string out = Header(root);
  std::string body = EmitYamlTree(*tree);
  size_t start = 0;
  // Copies the body line by line and empties those that hold only white space, so that no trailing
  // blanks reach the file.
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    bool blank =
        std::all_of(line.begin(), line.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (!blank) out += line;
    out += '\n';
    start = end + 1;
  }
  WriteOrDie(cmd, out);
  return {};
}

// ---- toml -------------------------------------------------------------------

namespace {

// A TOML basic string. Quotes, backslashes and control characters are
// escaped, so that every value reads back as the text it was.
std::string TomlQuote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string TomlValue(const Value& value) {
  if (value.is_number_integer()) return value.dump();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Tested before the general case, which would turn the list into a single quoted text.
  if (IsStringList(value)) {
    std::vector<std::string> items;
    for (const auto& item : value) items.push_back(TomlQuote(item.get<std::string>()));
    return fmt::format("[{}]", fmt::join(items, ","));
  }
  // TOML has no null, so a quoted marker text takes its place.
  if (value.is_null()) return TomlQuote("<nil>");
  // The remaining kinds become quoted text: 1.5 gives "1.5" and the list [1,2] gives "[1 2]".
  return TomlQuote(PlainText(value));
}

}  // namespace

void TomlOut(const Command& cmd, const Value& table, const std::string& prefix, int depth,
             std::string& out) {
  // Table keys are kept in byte order already.
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  // Plain values go first and tables in a second pass. In TOML a key belongs to the last table
  // header above it, so a value written after a nested table would end up in that table.
  for (const auto& [key, value] : table.items()) {
    if (IsMap(value)) continue;
    if (const Flag* flag = cmd.Root().FindFlag(prefix + key)) {
      // Guards an unsigned subtraction at great depth; a width of 0 just puts one word on each
      // line.
      size_t width = kCommentWidth > static_cast<size_t>(2 * depth) ? kCommentWidth - 2 * depth : 0;
      out += WrapAndPrefix(flag->Usage(), width, indent + std::string(kCommentPrefix)) + "\n";
    }
    out += indent + key + " = " + TomlValue(value) + "\n\n";
  }
  for (const auto& [key, value] : table.items()) {
    if (!IsMap(value)) continue;
    // The header carries the whole joined path, so `file` below `log` is written as [log-file], a
    // table of its own beside [log]. Its keys still join to the same full paths when read back.
    out += indent + "[" + prefix + key + "]\n\n";
    TomlOut(cmd, value, prefix + key + KeyDelimiter(), depth + 1, out);
  }
}

Result<void> GenerateConfigTomlCommandRun(Command& cmd, Args) {
  std::string out = Header(cmd.Root()) + "\n";
  TomlOut(cmd, TemplateSettings(), "", 0, out);
  WriteOrDie(cmd, out);
  return {};
}

// ---- usage ------------------------------------------------------------------

namespace {

Result<void> GenerateConfigUsagePreRun(Command& cmd, Args args) {
  const auto& valid = cmd.ValidArgs();
  // The count is tested first, so args[0] is not read from an empty list.
  if (args.size() != 1 || std::find(valid.begin(), valid.end(), args[0]) == valid.end()) {
    return Fail("unsupported format " + (args.empty() ? std::string() : args[0]));
  }
  return {};
}

// JSON for HTML-unsafe readers: "<", ">" and "&" only occur inside strings.
std::string EscapeHTML(std::string_view json) {
  std::string out;
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Result<void> GenerateConfigUsageCommandRun(Command& cmd, Args) {
  const Command& root = cmd.Root();
  const auto& annotations = root.Annotations();
  auto annotation = [&](std::string_view key) {
    auto it = annotations.find(std::string(key));
    return it == annotations.end() ? std::string() : it->second;
  };
  // A text that ParseBool rejects ends the command before anything is written.
  auto primary = ParseBool(annotation(kAnnotationPrimary));
  if (!primary) return Fail(primary.error());
  Value usage = {{"name", root.Name()},   {"type", annotation(kAnnotationType)},
                 {"primary", *primary},   {"use", root.Use()},
                 {"short", root.Short()}, {"long", root.Long()}};
  std::ostream& out = cmd.Out();
  // The JSON library keeps object keys sorted, so the output runs from "long" to "use" and not in
  // the order given above.
  out << EscapeHTML(usage.dump(2)) << "\n";
  out.flush();
  if (!out) return Fail("unable to write the usage to the output");
  return {};
}

// ---- commands ---------------------------------------------------------------

void InitGenerateConfig(Command& generate) {
  // `config` gets no run function; called alone, it prints its help.
  auto& config = generate.AddCommand("config", "Generate a configuration file");
  config.SetAliases({"conf"});
  config.SetHidden(true);
  config.SetArgs(NoArgs());

  auto& env = config.AddCommand("env", "generate an environment config file");
  env.SetHidden(true);
  env.SetArgs(NoArgs());
  // The name must stay equal to the one GenerateConfigEnvCommandRun looks up; there a missing flag
  // counts as not set.
  env.Flags().Bool("only-config", "", false, "Only output the config field");
  env.SetRun(GenerateConfigEnvCommandRun);

  auto& yaml = config.AddCommand("yaml", "generate a yaml configuration file");
  yaml.SetHidden(true);
  yaml.SetArgs(NoArgs());
  yaml.SetRun(GenerateConfigYamlCommandRun);

  auto& toml = config.AddCommand("toml", "generate a toml config file");
  toml.SetHidden(true);
  toml.SetArgs(NoArgs());
  toml.SetRun(GenerateConfigTomlCommandRun);

  auto& usage =
      config.AddCommand("usage <extension>", "Output the usage fields in specified format");
  usage.SetHidden(true);
  usage.SetArgs(ExactArgs(1));
  // The pre-run reads this list to accept a format, but the run function writes JSON whatever the
  // argument is. A new entry here needs a branch there as well.
  usage.SetValidArgs({"json"});
  usage.SetPreRun(GenerateConfigUsagePreRun);
  usage.SetRun(GenerateConfigUsageCommandRun);
}

void InitGenerate(Command& root) {
  auto& generate = root.AddCommand(
      "generate", "Generate resource based on current available commands and parameters");
  generate.SetAliases({"gen"});
  generate.SetHidden(true);
  generate.SetArgs(NoArgs());
  InitGenerateDoc(generate);
  InitGenerateConfig(generate);
}

}  // namespace jw::cli
