/*
 * Exercises the layered store through its public interface, with real environment variables and
 * real files in temporary directories. Most tests build a Fixture, change one or more layers and
 * read the outcome back through Get, the typed reads or AllSettings. The process environment is
 * shared by the whole test binary, so tests that set or clear variables do it through ScopedEnv,
 * which puts the former values back. Files come from TempDir and disappear with it.
 */
#include "cli/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace jw::cli {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets (or unsets) environment variables for the life of the object.
class ScopedEnv {
 public:
  // Remembers the present value before changing it, and returns the object so that calls can be
  // chained. An empty optional unsets the variable, which is not the same as setting it to "".
  ScopedEnv& Set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    // The text is copied at once because the setenv or unsetenv that follows may invalidate the
    // pointer from getenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    return *this;
  }
  ~ScopedEnv() {
    // Restores in reverse because one name may be saved several times. For COUNT set to "0x10" and
    // then to "many", the list holds the original value and then "0x10"; undoing the newest entry
    // first leaves the original in place.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Name and former value in the order of the Set calls; an empty optional means the variable did
  // not exist.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Owns one fresh directory, deleted with everything in it on destruction, so paths handed out by
// Write are valid only while the object lives.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "jw-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The name may contain directories, as in "system/demo.yaml"; missing parents are created first
  // because ofstream does not make them.
  std::string Write(const std::string& name, const std::string& content) const {
    fs::path file = path_ / name;
    fs::create_directories(file.parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before its path is returned to a reader.
    std::ofstream(file) << content;
    return file.string();
  }

 private:
  fs::path path_;
};

// A store like the framework's: automatic environment, empty values count.
struct Fixture {
  // The bound flags cover each kind the typed reads need: text, integer, list and boolean. Their
  // defaults ("warning", 1, "a", false) are what the tests expect when no higher layer answers.
  Fixture() {
    store.AllowEmptyEnv(true);
    store.AutomaticEnv();
    store.BindFlag("log-level", flags.String("log-level", "", "warning", ""));
    store.BindFlag("log-file-path", flags.String("log-file-path", "", "", ""));
    store.BindFlag("count", flags.Int("count", "", 1, ""));
    store.BindFlag("items", flags.StringList("items", "", {"a"}, ""));
    store.BindFlag("debug-autostart", flags.Bool("debug-autostart", "", false, ""));
  }
  // Declared before the store and therefore destroyed after it: the store keeps pointers to these
  // flags.
  FlagSet flags;
  Store store;
};

// One setup of the layers for the key log-level and the expected answer. An empty optional leaves
// a layer out, while an optional holding "" makes it present but empty; the rows on empty
// variables depend on that difference.
struct LayerCase {
  std::string name;
  std::optional<std::string> flag;     // --log-level given on the command line
  std::optional<std::string> env;      // LOG_LEVEL
  std::optional<std::string> log_env;  // LOG
  std::string file;                    // yaml text, empty: no file
  std::optional<std::string> explicit_value;
  std::optional<std::string> want;  // nothing: absent
};

// Adds layers row by row to show which one wins. A hidden key must read as absent even though the
// flag has a default, so those rows want no value at all instead of "warning".
TEST(StoreTest, LayersAnswerInOrder) {
  const LayerCase cases[] = {
      {"default", {}, {}, {}, "", {}, "warning"},
      {"file flat key", {}, {}, {}, "log-level: info\n", {}, "info"},
      {"file nested table", {}, {}, {}, "log:\n  level: info\n", {}, "info"},
      {"file keys any case", {}, {}, {}, "LOG:\n  Level: info\n", {}, "info"},
      {"file null falls to default", {}, {}, {}, "log-level:\n", {}, "warning"},
      {"env over file", {}, "debug", {}, "log-level: info\n", {}, "debug"},
      {"empty env counts as set", {}, "", {}, "log-level: info\n", {}, ""},
      {"flag over env", "error", "debug", {}, "log-level: info\n", {}, "error"},
      {"explicit over flag", "error", "debug", {}, "", "trace", "trace"},
      {"parent env hides key", {}, {}, "1", "log-level: info\n", {}, std::nullopt},
      {"empty parent env hides key", {}, {}, "", "", {}, std::nullopt},
      {"parent env does not hide a given flag", "error", {}, "1", "", {}, "error"},
      {"own env beats parent env", {}, "debug", "1", "", {}, "debug"},
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // LOG is cleared as well in rows that do not use it; a value inherited from the calling shell
    // would hide log-level.
    env.Set("LOG_LEVEL", c.env).Set("LOG", c.log_env);
    // A new store and new flags for each row keep the file, flag and explicit values of one row
    // out of the next.
    Fixture f;
    TempDir dir;
    if (!c.file.empty()) {
      f.store.SetConfigFile(dir.Write("c.yaml", c.file));
      ASSERT_TRUE(f.store.ReadInConfig());
    }
    if (c.flag) {
      // Setting the flag by hand stands for giving it on the command line; from then on it ranks
      // above the environment.
      ASSERT_TRUE(f.flags.Lookup("log-level")->Set(*c.flag));
    }
    if (c.explicit_value) f.store.Set("log-level", *c.explicit_value);
    // Get is checked besides GetString because GetString returns "" both for an absent key and for
    // an empty value.
    auto got = f.store.Get("log-level");
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, Value(*c.want));
      // The upper-case spelling must find the same key, since keys are matched in lower case.
      EXPECT_EQ(f.store.GetString("LOG-LEVEL"), *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(f.store.GetString("log-level"), "");
    }
  }
}

// A key with two delimiters can be split or left whole at each of them, which gives 2 x 2 = 4 file
// layouts. The four texts are these layouts, and each must answer the same key.
TEST(StoreTest, FileKeysMaySplitAtAnyDelimiter) {
  const std::string files[] = {
      "log-file-path: /a\n",
      "log:\n  file:\n    path: /a\n",
      "log-file:\n  path: /a\n",
      "log:\n  file-path: /a\n",
  };
  for (const auto& text : files) {
    SCOPED_TRACE(text);
    ScopedEnv env;
    // LOG and LOG_FILE name leading parts of the key and would hide it, so they are cleared
    // together with the key's own variable.
    env.Set("LOG", {}).Set("LOG_FILE", {}).Set("LOG_FILE_PATH", {});
    Fixture f;
    TempDir dir;
    f.store.SetConfigFile(dir.Write("c.yaml", text));
    ASSERT_TRUE(f.store.ReadInConfig());
    EXPECT_EQ(f.store.GetString("log-file-path"), "/a");
  }
}

// Environment values are plain text, and each typed read converts them itself: "0x10" is read as
// hexadecimal 16, "T" as true, and runs of spaces and tabs separate list items without producing
// empty ones.
TEST(StoreTest, TypedReadsConvertEnvironmentText) {
  ScopedEnv env;
  env.Set("COUNT", "0x10").Set("DEBUG_AUTOSTART", "T").Set("ITEMS", " x  y\tz ");
  Fixture f;
  EXPECT_EQ(f.store.GetInt("count"), 16);
  EXPECT_TRUE(f.store.GetBool("debug-autostart"));
  EXPECT_THAT(f.store.GetStringList("items"), ElementsAre("x", "y", "z"));
  // The store already exists at this point, so the reads below also prove that the environment is
  // consulted at each read and not captured at construction.
  env.Set("COUNT", "many").Set("DEBUG_AUTOSTART", "yes-please");
  // Text that cannot be converted gives 0, not the flag's default of 1: the environment layer has
  // answered, and lower layers are not tried.
  EXPECT_EQ(f.store.GetInt("count"), 0);
  EXPECT_FALSE(f.store.GetBool("debug-autostart"));
  // Flag kinds are kept.
  env.Set("COUNT", {}).Set("DEBUG_AUTOSTART", {}).Set("ITEMS", {});
  // With the variables gone the flag defaults answer, and Get returns them as an integer and a
  // list instead of text. GetString still renders other kinds as text.
  EXPECT_EQ(f.store.Get("count"), Value(1));
  EXPECT_EQ(f.store.Get("items"), Value(std::vector<std::string>{"a"}));
  EXPECT_EQ(f.store.GetString("count"), "1");
  EXPECT_EQ(f.store.GetString("debug-autostart"), "false");
}

// List order decides between overlapping pairs. With "a" first, "aaa" becomes "111"; with "aa"
// first, the first two letters become "2" and the last one "1". An empty old text matches before
// each character and at the end, so "ab" turns into "xaxbx" before upper-casing.
TEST(StoreTest, ReplacerAndEnvironmentNames) {
  struct Case {
    std::vector<std::string> pairs;
    std::string key;
    std::string want;
  } cases[] = {
      {{"-", "_"}, "log-level", "LOG_LEVEL"},
      {{"-", "_"}, "procedure-command", "PROCEDURE_COMMAND"},
      {{"a", "1", "aa", "2"}, "aaa", "111"},  // the first pair in list order wins
      {{"aa", "2", "a", "1"}, "aaa", "21"},
      {{"-", "__", "_", "-"}, "a-b_c", "A__B-C"},  // no re-scan of replaced text
      {{"", "x"}, "ab", "XAXBX"},
  };
  for (const auto& c : cases) {
    auto replacer = Replacer::FromPairs(c.pairs);
    ASSERT_TRUE(replacer);
    Store store("-", *replacer);
    EXPECT_EQ(store.EnvName(c.key), c.want) << c.key;
  }
  // The third text has no partner, so no replacer can be built.
  std::vector<std::string> odd = {"-", "_", "."};
  EXPECT_FALSE(Replacer::FromPairs(odd));
}

// Uses "." both as the delimiter and in the variable name, showing that neither the path split nor
// the name depends on "-".
TEST(StoreTest, CustomDelimiterAndReplacer) {
  ScopedEnv env;
  env.Set("LOG_LEVEL", {}).Set("LOG", {}).Set("LOG.LEVEL", "debug");
  // Replacing "." by itself keeps the dot, so the variable looked up is LOG.LEVEL; the default
  // replacer would leave the name alike but is not what is under test.
  auto replacer = Replacer::FromPairs(std::vector<std::string>{".", "."});
  Store store(".", *replacer);
  store.AutomaticEnv();
  FlagSet flags;
  store.BindFlag("log.level", flags.String("log.level", "", "warning", ""));
  EXPECT_EQ(store.GetString("log.level"), "debug");
  EXPECT_EQ(store.AllSettings(), Value::parse(R"({"log": {"level": "debug"}})"));
}

// AllKeys lists keys even when they are hidden, whereas AllSettings leaves out those without a
// value: log-level and log-file-path appear in the first result and are missing from the second.
TEST(StoreTest, AllKeysAndAllSettings) {
  ScopedEnv env;
  env.Set("LOG", "1").Set("COUNT", "7");
  Fixture f;
  TempDir dir;
  // The mixed-case table names must come back in lower case, and the list counts as one leaf, so
  // its elements get no keys of their own.
  f.store.SetConfigFile(dir.Write("c.json", R"({"Extra": {"Deep": {"key": [1, "x"]}}})"));
  ASSERT_TRUE(f.store.ReadInConfig());
  f.store.Set("config", "c.json");
  EXPECT_THAT(f.store.AllKeys(), ElementsAre("config", "count", "debug-autostart", "extra-deep-key",
                                             "items", "log-file-path", "log-level"));
  // LOG hides both logging keys; the environment's count is text.
  EXPECT_EQ(f.store.AllSettings(), Value::parse(R"({
    "config": "c.json", "count": "7", "debug": {"autostart": false},
    "extra": {"deep": {"key": [1, "x"]}}, "items": ["a"]})"));
}

// Writes a store in each format that has a codec and reads it into a second one. The texts are
// picked to upset careless quoting: quotes, "=" and "#" inside a value, and strings that look like
// a boolean or a number and must stay strings.
TEST(StoreTest, FormatsRoundTrip) {
  const std::string exts[] = {"json", "toml", "yaml", "yml", "dotenv", "env"};
  for (const auto& ext : exts) {
    SCOPED_TRACE(ext);
    TempDir dir;
    ScopedEnv env;
    env.Set("LOG", {}).Set("LOG_LEVEL", {}).Set("COUNT", {}).Set("ITEMS", {});
    Fixture writer;
    writer.store.Set("greeting", "say \"hi\" = # here");
    writer.store.Set("looks-like-bool", "true");
    writer.store.Set("number-text", "0123");
    // These values differ from the flag defaults, so the reader cannot pass by falling back to its
    // own flags.
    ASSERT_TRUE(writer.flags.Lookup("count")->Set("42"));
    ASSERT_TRUE(writer.flags.Lookup("items")->Set("x,y"));
    ASSERT_TRUE(writer.flags.Lookup("debug-autostart")->Set("true"));
    std::string file = (dir.path() / ("out." + ext)).string();
    ASSERT_TRUE(writer.store.WriteConfigAs(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_write, fs::perms::none);

    // The reader has untouched flags; a flag counted as given would outrank the file.
    Fixture reader;
    reader.store.SetConfigFile(file);
    auto read = reader.store.ReadInConfig();
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(reader.store.GetString("greeting"), "say \"hi\" = # here");
    EXPECT_EQ(reader.store.GetString("looks-like-bool"), "true");
    EXPECT_EQ(reader.store.GetString("number-text"), "0123");
    EXPECT_EQ(reader.store.GetString("log-level"), "warning");
    EXPECT_EQ(reader.store.GetInt("count"), 42);
    EXPECT_TRUE(reader.store.GetBool("debug-autostart"));
    EXPECT_THAT(reader.store.GetStringList("items"), ElementsAre("x", "y"));
    // A dotenv file carries text without kinds, so whole trees are compared only for the other
    // formats. The typed reads above still convert the text.
    if (ext != "dotenv" && ext != "env") {
      EXPECT_EQ(reader.store.AllSettings(), writer.store.AllSettings());
    }
  }
}

// Covers three stages of failure: no usable type from the file name, content that does not parse,
// and content that parses but has a list at its top level. Extensions are matched with regard to
// case, so "YAML" is refused.
TEST(StoreTest, BadFilesFailToLoad) {
  struct Case {
    std::string name;
    std::string content;
    std::string error;
  } cases[] = {
      {"c.YAML", "a: 1\n", "unsupported config type \"YAML\""},
      {"c.conf", "a=1\n", "unsupported config type \"conf\""},
      {"c.ini", "[a]\nb=1\n", "unsupported config type \"ini\""},
      {"c.properties", "a=1\n", "unsupported config type \"properties\""},
      {"c.hcl", "a = 1\n", "unsupported config type \"hcl\""},
      {"config", "a: 1\n", "config type could not be determined"},
      {"c.json", "{\"a\": ", "while parsing config"},
      {"c.json", "[1, 2]", "not a table"},
      {"c.toml", "a = = 1\n", "while parsing config"},
      {"c.yaml", "a: [1\n", "while parsing config"},
      {"c.yaml", "- 1\n- 2\n", "not a table"},
      {"c.env", "JUST TEXT\n", "while parsing config"},
      {"c.env", "A=\"open\n", "while parsing config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.content);
    TempDir dir;
    Fixture f;
    f.store.SetConfigFile(dir.Write(c.name, c.content));
    auto read = f.store.ReadInConfig();
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().Message(), HasSubstr(c.error));
    EXPECT_EQ(f.store.GetString("log-level"), "warning");  // nothing half-loaded
  }
  Fixture f;
  f.store.SetConfigFile("/nonexistent/x.yaml");
  auto read = f.store.ReadInConfig();
  ASSERT_FALSE(read);
  // A missing file has to stay recognisable by its errno, so that callers can tell it from a
  // malformed one.
  EXPECT_TRUE(IsErrno(read.error(), ENOENT));
}

TEST(StoreTest, WritingNeedsAKnownFormat) {
  TempDir dir;
  Fixture f;
  for (std::string ext : {"ini", "hcl", "xml", "YAML"}) {
    auto written = f.store.WriteConfigAs((dir.path() / ("x." + ext)).string());
    ASSERT_FALSE(written) << ext;
    EXPECT_THAT(written.error().Message(), HasSubstr("unsupported config type"));
  }
  // The format is known here, so it is the missing directory that fails; writing does not create
  // parents.
  EXPECT_FALSE(f.store.WriteConfigAs("/nonexistent/dir/x.json"));

  std::string victim = dir.Write("victim.txt", "keep");
  // The link has a supported extension, so the refusal must come from its being a link. ELOOP is
  // the errno open gives for a link under O_NOFOLLOW, and the target's content is read back to
  // show that it was not truncated.
  fs::create_symlink(victim, dir.path() / "link.json");
  auto through_link = f.store.WriteConfigAs((dir.path() / "link.json").string());
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(IsErrno(through_link.error(), ELOOP));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

// Directory order outranks extension order: user/demo.yaml beats system/demo.json although json is
// listed before yaml. Within one directory json wins over yaml, and a file with another base name
// is not considered.
TEST(StoreTest, SearchTakesFirstDirectoryThenExtensionOrder) {
  TempDir dir;
  std::string user = (dir.path() / "user").string();
  std::string system = (dir.path() / "system").string();
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string want;  // log-level; empty: nothing found
  } cases[] = {
      {{{"system/demo.yaml", "log-level: system"}}, "system"},
      {{{"system/demo.json", R"({"log-level": "system"})"}, {"user/demo.yaml", "log-level: user"}},
       "user"},
      {{{"user/demo.yaml", "log-level: yaml"}, {"user/demo.json", R"({"log-level": "json"})"}},
       "json"},
      {{{"user/other.yaml", "log-level: other"}}, ""},
  };
  for (const auto& c : cases) {
    // The temporary directory serves all rows, so files of the previous row are removed first.
    // Rows also leave one directory missing, which the search must pass over.
    fs::remove_all(user);
    fs::remove_all(system);
    for (const auto& [name, text] : c.files) dir.Write(name, text);
    ScopedEnv env;
    env.Set("LOG", {}).Set("LOG_LEVEL", {});
    Fixture f;
    f.store.SetConfigName("demo");
    // The order of these two calls is the precedence being tested.
    f.store.AddConfigPath(user);
    f.store.AddConfigPath(system);
    auto read = f.store.ReadInConfig();
    if (c.want.empty()) {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error().Message(), HasSubstr("config file \"demo\" not found in"));
    } else {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(f.store.GetString("log-level"), c.want);
    }
  }
}

// The input lists b before a, but the entries are expected as a, b, c, since the JSON object keeps
// its keys sorted. Nested tables and lists must convert recursively with each element's kind
// intact.
TEST(StoreTest, SettingsBecomeLogValues) {
  Value settings = Value::parse(R"({"b": {"x": [1, "two", true]}, "a": null, "c": 1.5})");
  log::Value v = ToLogValue(settings);
  ASSERT_EQ(v.kind(), log::Value::Kind::Map);
  const log::Attrs& entries = v.AsAttrs();
  // Stops the test before the indexed reads below could go past the end.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].key, "a");
  EXPECT_EQ(entries[0].value.kind(), log::Value::Kind::Null);
  EXPECT_EQ(entries[1].key, "b");
  const log::Value& list = entries[1].value.AsAttrs()[0].value;
  ASSERT_EQ(list.kind(), log::Value::Kind::List);
  EXPECT_EQ(list.AsList()[0].AsInt(), 1);
  EXPECT_EQ(list.AsList()[1].AsString(), "two");
  EXPECT_TRUE(list.AsList()[2].AsBool());
  EXPECT_EQ(entries[2].value.AsDouble(), 1.5);
}

}  // namespace
}  // namespace jw::cli
