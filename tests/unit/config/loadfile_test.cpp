#include <gtest/gtest.h>

#include "config/config.h"
#include "tempdir.h"

namespace vdpc::config {
namespace {

using testing::DefaultFile;
using testing::TempDir;

support::Result<File> load(const std::string& yaml) {
  TempDir dir;
  return LoadFile(dir.write("config.yaml", yaml));
}

TEST(LoadFile, ReadsEveryKeyInBlockForm) {
  auto f = load(
      "# agent settings\n"
      "api_url: https://mdm.example/api/\n"
      "mqtt_broker: ssl://broker:8883\n"
      "spki_pins:\n"
      "  - pinA\n"
      "  - pinB\n"
      "heartbeat_s: 15\n"
      "inventory_s: 7200\n"
      "log_level: DEBUG\n"
      "device_file: /var/lib/dpc/device.json\n"
      "allow_wipe: true\n"
      "script_whitelist:\n"
      "  - C:\\Tools\\a.exe\n"
      "  - ' padded '\n"
      "unknown_key: {nested: [1, 2]}\n");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->APIURL, "https://mdm.example/api/");
  EXPECT_EQ(f->MQTTBroker, "ssl://broker:8883");
  EXPECT_EQ(f->SPKIPins, (std::vector<std::string>{"pinA", "pinB"}));
  EXPECT_EQ(f->HeartbeatS, 15);
  EXPECT_EQ(f->InventoryS, 7200);
  EXPECT_EQ(f->LogLevel, "DEBUG");  // kept as written; the logger folds case
  EXPECT_EQ(f->DeviceFile, "/var/lib/dpc/device.json");
  EXPECT_TRUE(f->AllowWipe);
  EXPECT_EQ(f->ScriptWhitelist, (std::vector<std::string>{"C:\\Tools\\a.exe", " padded "}));
}

TEST(LoadFile, ReadsFlowListsAndScalarsAsText) {
  auto f = load("{api_url: 'http://x', spki_pins: [a, \"b c\", 3], log_level: 42}\n");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->SPKIPins, (std::vector<std::string>{"a", "b c", "3"}));
  EXPECT_EQ(f->LogLevel, "42");
}

TEST(LoadFile, DefaultsAndNulls) {
  struct Case {
    const char* yaml;
    int64_t heartbeat, inventory;
    const char* level;
  };
  const Case cases[] = {
      {"api_url: u\n", 60, 3600, "info"},
      {"api_url: u\nheartbeat_s: 0\ninventory_s: -1\nlog_level: ''\n", 60, 3600, "info"},
      {"api_url: u\nheartbeat_s: 1\ninventory_s: 9223372036854775807\n", 1, 9223372036854775807,
       "info"},
      {"api_url: u\nheartbeat_s:\ninventory_s: ~\nlog_level: null\nallow_wipe:\nspki_pins:\n", 60,
       3600, "info"},
      {"api_url: u\nheartbeat_s: -9223372036854775808\nlog_level: ' warn'\n", 60, 3600, " warn"},
  };
  for (const Case& c : cases) {
    auto f = load(c.yaml);
    ASSERT_TRUE(f) << c.yaml << f.error().text();
    EXPECT_EQ(f->HeartbeatS, c.heartbeat) << c.yaml;
    EXPECT_EQ(f->InventoryS, c.inventory) << c.yaml;
    EXPECT_EQ(f->LogLevel, c.level) << c.yaml;
    EXPECT_FALSE(f->AllowWipe) << c.yaml;
    EXPECT_TRUE(f->SPKIPins.empty()) << c.yaml;
    EXPECT_EQ(f->DeviceFile, "") << c.yaml;
  }
}

TEST(LoadFile, ApiUrlIsRequired) {
  const char* cases[] = {
      "",
      "# only a comment\n",
      "---\n",
      "api_url:\n",
      "api_url: ''\n",
      "apiurl: http://x\n",  // misspelt keys are ignored
      "API_URL: http://x\n",
      "mqtt_broker: m\nspki_pins: [p]\nheartbeat_s: 5\ninventory_s: 5\nlog_level: warn\n"
      "device_file: d\nallow_wipe: true\nscript_whitelist: [s]\n",
  };
  for (const char* yaml : cases) {
    auto f = load(yaml);
    ASSERT_FALSE(f) << yaml;
    EXPECT_EQ(f.error().text(), "config.yaml: api_url is required") << yaml;
  }
}

TEST(LoadFile, RejectsMalformedFilesNamingTheLine) {
  struct Case {
    const char* yaml;
    const char* prefix;  // the error starts with this
    const char* mentions;
  };
  const Case cases[] = {
      {"api_url: a\nlog_level: info\napi_url: b\n", "yaml: line 3: ", "api_url"},
      {"api_url: a\nextra:\n  k: 1\n  k: 2\n", "yaml: line 4: ", "\"k\""},
      {"api_url: a\nheartbeat_s: soon\n", "yaml: line 2: ", "soon"},
      {"api_url: a\nheartbeat_s: 1.5\n", "yaml: line 2: ", "1.5"},
      {"api_url: a\ninventory_s: 9223372036854775808\n", "yaml: line 2: ", "inventory_s"},
      {"api_url: a\nheartbeat_s: '60'\n", "yaml: line 2: ", "heartbeat_s"},
      {"api_url: a\nheartbeat_s: [1]\n", "yaml: line 2: ", "heartbeat_s"},
      {"api_url: a\nallow_wipe: maybe\n", "yaml: line 2: ", "allow_wipe"},
      {"api_url: a\nallow_wipe: 'true'\n", "yaml: line 2: ", "allow_wipe"},
      {"api_url: a\nspki_pins: single\n", "yaml: line 2: ", "spki_pins"},
      {"api_url: a\nscript_whitelist:\n  - ok\n  - [nested]\n",
       "yaml: line 4: ", "script_whitelist"},
      {"api_url:\n  host: x\n", "yaml: line 2: ", "api_url"},
      {"- api_url: a\n", "yaml: line 1: ", "mapping"},
      {"just a word\n", "yaml: line 1: ", "mapping"},
      {"api_url: a\nlog_level: [unclosed\n", "yaml: line ", ""},
      {"api_url: a\n  bad: indent\n", "yaml: line ", ""},
  };
  for (const Case& c : cases) {
    auto f = load(c.yaml);
    ASSERT_FALSE(f) << c.yaml;
    const std::string& text = f.error().text();
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.yaml << " -> " << text;
    EXPECT_NE(text.find(c.mentions), std::string::npos) << c.yaml << " -> " << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;  // printed as one line
  }
}

// Each of these is not YAML, yet yaml-cpp 0.7 reads it and makes up a value.
TEST(LoadFile, RejectsTextThatIsNotYAML) {
  const std::pair<const char*, const char*> cases[] = {
      // Quoted scalars left open, or going on without indentation.
      {"api_url: \"http://x\n", "yaml: line 1: double-quoted scalar is not closed"},
      {"api_url: 'http://x\n", "yaml: line 1: single-quoted scalar is not closed"},
      {"api_url: 'it''s\n\n", "yaml: line 1: single-quoted scalar is not closed"},
      {"api_url: \"a\\\"\n", "yaml: line 1: double-quoted scalar is not closed"},
      {"api_url: u\n'log_level: debug\n",
       "yaml: line 2: single-quoted scalar is not closed on its line"},
      {"api_url: \"http://x\nlog_level: debug\"\n",
       "yaml: line 2: line of the double-quoted scalar begun on line 1 is not indented past its "
       "parent"},
      {"api_url: \"a \\' b\"\n", "yaml: line 1: invalid escape in a double-quoted scalar"},
      // Tabs where indentation must be spaces.
      {"api_url: u\nspki_pins:\n\t[a]\n", "yaml: line 3: tab character used as indentation"},
      {"api_url: u\nspki_pins: [a,\n\tb]\n", "yaml: line 3: tab character used as indentation"},
      {"api_url: \"a\n\tb\"\n", "yaml: line 2: tab character used as indentation"},
      {"api_url: u\nspki_pins:\n  -\ta: b\n", "yaml: line 3: tab character used as indentation"},
      // Flow collections: lines without indentation, empty entries, "-" items.
      {"api_url: u\nspki_pins: [a,\nb]\n",
       "yaml: line 3: line inside a flow collection is not indented past its parent"},
      {"api_url: u\nspki_pins: [\n  a\n]\n",
       "yaml: line 4: line inside a flow collection is not indented past its parent"},
      {"api_url: u\nspki_pins: [a,, b]\n", "yaml: line 2: empty entry in a flow collection"},
      {"api_url: u\nspki_pins: [, a]\n", "yaml: line 2: empty entry in a flow collection"},
      {"api_url: u\nspki_pins: [-]\n", "yaml: line 2: '-' list item inside a flow collection"},
      // Lines that are neither a key nor a list item, or follow a complete value.
      {"api_url: u\nlog_level\n", "yaml: line 2: could not find expected ':'"},
      {"api_url: u\nspki_pins:\n  - a\nlog_level\n", "yaml: line 4: could not find expected ':'"},
      {"api_url: u\nspki_pins:\n  - a\n  b: c\n",
       "yaml: line 4: expected '- ' for the next list item"},
      {"api_url: 'u' x\n", "yaml: line 1: text after a complete value"},
      {"api_url: u # note\n  more\n", "yaml: line 2: text after a complete value"},
      {"api_url: [u]\n  x\n", "yaml: line 2: text after a complete value"},
      // Comments glued to text.
      {"api_url: 'u'# note\n",
       "yaml: line 1: a comment must be separated from other text by a blank"},
      {"api_url: u\nspki_pins: [a]#x\n",
       "yaml: line 2: a comment must be separated from other text by a blank"},
      // Documents and directives.
      {"api_url: u\n... log_level: debug\n", "yaml: line 2: content after the document end marker"},
      {"api_url: u\n%YAML 1.2\n---\nb: c\n",
       "yaml: line 2: directive inside a document; end it with '...'"},
      {"%YAML 1.2\napi_url: u\n", "yaml: line 2: directives must be followed by '---'"},
      {"api_url: !e!x u\n", "yaml: line 1: tag handle !e! is not declared"},
      {"api_url: !x{} u\n", "yaml: line 1: invalid character in a tag"},
      // Block scalars.
      {"api_url: |#x\n  u\n",
       "yaml: line 1: a comment must be separated from other text by a blank"},
      {"api_url: >\n   \n  u\n",
       "yaml: line 2: leading empty line of a block scalar has more spaces than its first line"},
      // Characters YAML does not allow.
      {"api_url: u\x01v\n", "yaml: line 1: character U+0001 is not allowed"},
      {"api_url: u\nlog_level: \x7f\n", "yaml: line 2: character U+007F is not allowed"},
      {"api_url: \xc2\x9b\n", "yaml: line 1: character U+009B is not allowed"},
      {"api_url: u\n\nlog_level: \xe9t\xe9\n", "yaml: line 3: invalid UTF-8"},
      {"api_url: u\r\nlog_level: \xef\xbf\xbe\r\n",
       "yaml: line 2: character U+FFFE is not allowed"},
  };
  for (const auto& [yaml, want] : cases) {
    auto f = load(yaml);
    ASSERT_FALSE(f) << yaml;
    EXPECT_EQ(f.error().text(), want) << yaml;
  }
}

TEST(LoadFile, AcceptsTabsAndLineBreaksWhereYAMLAllowsThem) {
  using Pins = std::vector<std::string>;
  struct Case {
    const char* yaml;
    std::string api;
    Pins pins;
    std::string logLevel = "info";
  };
  const Case cases[] = {
      {"api_url:\tu\n", "u", {}},
      {"api_url: u\t# note\n", "u", {}},
      {"api_url: u\nspki_pins:\n  -\tu\n", "u", {"u"}},
      {"api_url: \"u\n  \tv\"\nspki_pins: [a,\n \tb,\n ]\n", "u v", {"a", "b"}},
      {"api_url: u\nspki_pins:\n- a\n- b\n", "u", {"a", "b"}},
      {"api_url: u\r\nspki_pins: [a,\r\n  b]\r\nlog_level: \"x\r\n  y\"\r\n",
       "u",
       {"a", "b"},
       "x y"},
      {"api_url: u\nlog_level: |\n  two\n  \ttabs\n", "u", {}, "two\n\ttabs\n"},
      {"api_url: u\nlog_level: a\n  b # c\n", "u", {}, "a b"},
      {"%YAML 1.2\n%TAG !e! tag:example.com,2024:\n---\napi_url: !e!text u\n...\nother: doc\n",
       "u",
       {}},
      {"{\"api_url\":\"u\",\"spki_pins\":[\"a\"]}", "u", {"a"}},
      {"api_url: u\nunknown: {a: [b, {c: d}], ? e : f}\n", "u", {}},
      {"\xef\xbb\xbf"
       "api_url: u\n",
       "u",
       {}},
  };
  for (const auto& c : cases) {
    auto f = load(c.yaml);
    ASSERT_TRUE(f) << c.yaml << f.error().text();
    EXPECT_EQ(f->APIURL, c.api) << c.yaml;
    EXPECT_EQ(f->SPKIPins, c.pins) << c.yaml;
    EXPECT_EQ(f->LogLevel, c.logLevel) << c.yaml;
  }
}

TEST(LoadFile, ChecksUTF16FilesToo) {
  auto utf16 = [](std::string_view ascii, bool bom) {
    std::string out = bom ? "\xff\xfe" : "";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  auto f = load(utf16("api_url: u\n", true));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->APIURL, "u");
  f = load(utf16("api_url: u\nlog_level: 'x\n", false));
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "yaml: line 2: single-quoted scalar is not closed");
}

TEST(LoadFile, AliasesAreWalkedOnce) {
  // Nine levels of ten references: walking every reference would never end.
  std::string yaml = "api_url: u\na0: &a0 [x, y]\n";
  for (int i = 1; i < 10; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) yaml += (j ? ",*a" : "*a") + std::to_string(i - 1);
    yaml += "]\n";
  }
  auto f = load(yaml);
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->APIURL, "u");
}

TEST(LoadFile, MissingFileGivesTheSystemTextWithThePath) {
  TempDir dir;
  auto f = LoadFile(dir.file("absent.yaml"));
  ASSERT_FALSE(f);
  // "open <path>: " and the system's own words, which differ between systems.
  const std::string head = "open " + dir.file("absent.yaml") + ": ";
  EXPECT_EQ(f.error().text().rfind(head, 0), 0u) << f.error().text();
  EXPECT_GT(f.error().text().size(), head.size() + 4) << f.error().text();
}

TEST(LoadFile, EmptyPathReadsTheDefaultPath) {
  TempDir dir;
  dir.enter();
  DefaultFile cfg(kDefaultConfigPath);
  TempDir::writeAt(cfg.path(), "api_url: from-default\n");
  auto f = LoadFile("");
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->APIURL, "from-default");
}

}  // namespace
}  // namespace vdpc::config
