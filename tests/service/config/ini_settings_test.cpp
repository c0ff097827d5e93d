/*
 * Tests the INI reader and its helpers. ParseIni turns text into a flat Settings map keyed
 * "section.key", with both parts lowercased, and substitutes %(name)s references. It returns an
 * error string, where empty means success, for syntax errors, cycles and size limits. CleanDir
 * normalises directory paths, and FindConfigFile picks the first existing regular file from a
 * fixed list of names. ReadIniFile prefixes errors with the file path, and ApplyEnvOverride
 * replaces settings from environment variables. File tests work in a TempDir that is removed
 * afterwards, and the environment test restores each variable through ScopedEnv.
 */
#include "config/ini_settings.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

#include "temp_dir.h"

namespace vk::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Parses text that must be valid; a non-empty error fails the current test, but the partly filled
// Settings is still returned, so later checks show what was read.
Settings MustParse(const std::string& text) {
  Settings s;
  std::string err = ParseIni(text, &s);
  EXPECT_EQ(err, "") << text;
  return s;
}

// Returns only the error string of a parse and discards whatever settings were filled.
std::string ParseError(const std::string& text) {
  Settings s;
  return ParseIni(text, &s);
}

// Keys before any section header land in "default", and an explicit [DEFAULT] header names the
// same section, so both top and other end up there; both '=' and ':' separate key from value.
TEST(ParseIniTest, NamesSettingsBySectionAndKeyLowercased) {
  Settings s = MustParse(
      "top = 1\n"
      "[RabbitMQ]\n"
      "Host = broker.local\n"
      "PORT: 5672\n"
      "[DEFAULT]\n"
      "other = 2\n");
  const Settings want = {{"default.top", "1"},
                         {"default.other", "2"},
                         {"rabbitmq.host", "broker.local"},
                         {"rabbitmq.port", "5672"}};
  EXPECT_EQ(s, want);
}

// A ';' after a space starts a trailing comment, while '#' and ';' inside a word stay part of the
// value. Quotes are kept literally, an empty value is allowed and an indented header still opens a
// section. CRLF endings are trimmed, a last line without a newline is read, and a repeated key
// keeps the last value.
TEST(ParseIniTest, HandlesCommentsBlankLinesIndentationAndLineEnds) {
  Settings s = MustParse(
      "# comment\r\n"
      "; another\r\n"
      "\r\n"
      "[a]\r\n"
      "  x = 1 ; trailing comment\r\n"
      "\ty = p#ss;word\r\n"
      "  [b]\n"
      "    z =\n"
      "    w = \"quoted\"\n"
      "x = first\n"
      "x = last");
  const Settings want = {
      {"a.x", "1"}, {"a.y", "p#ss;word"}, {"b.z", ""}, {"b.w", "\"quoted\""}, {"b.x", "last"}};
  EXPECT_EQ(s, want);
}

TEST(ParseIniTest, ReportsSyntaxErrorsWithTheirLine) {
  EXPECT_EQ(ParseError("[a]\nx = 1\njust words\n"), "line 3: invalid INI syntax");
  EXPECT_EQ(ParseError("[unclosed\nx = 1\n"), "line 1: invalid INI syntax");
  EXPECT_EQ(ParseError(std::string("[a]\nx = a\0b\n", 12)), "line 2: NUL character");
}

TEST(ParseIniTest, RejectsOverlongLinesInsteadOfCuttingThem) {
  const std::string fits = std::string("k = ") + std::string(kMaxLineChars - 4, 'v');
  Settings s = MustParse("[a]\n" + fits + "\r\n");
  EXPECT_EQ(s["a.k"], std::string(kMaxLineChars - 4, 'v'));
  EXPECT_EQ(ParseError("[a]\n" + fits + "v\n"),
            "line 2 is longer than " + std::to_string(kMaxLineChars) + " characters");
}

// One substitution case: the input text, the setting to look up afterwards and the value it must
// hold.
struct RefCase {
  const char* name;
  const char* text;
  const char* setting;
  const char* want;
};

// A reference looks in its own section first, then in default, wherever in the file the key is
// defined, and names match case-insensitively. Any %( that does not form a known %(name)s is kept
// literally. In the nested-through-default case, a.p takes default.v = %(w)s, and w is then looked
// up from section a, giving "mine" rather than "dflt".
TEST(ParseIniTest, SubstitutesReferences) {
  const RefCase cases[] = {
      {"same section", "[a]\nhost = h\nurl = amqp://%(host)s:1\n", "a.url", "amqp://h:1"},
      {"forward reference", "[a]\nurl = %(host)s\nhost = h\n", "a.url", "h"},
      {"default section", "base = /srv\n[a]\npath = %(base)s/x\n", "a.path", "/srv/x"},
      {"section before default", "base = d\n[a]\nbase = s\np = %(base)s\n", "a.p", "s"},
      {"nested", "[a]\nx = 1\ny = %(x)s%(x)s\nz = <%(y)s>\n", "a.z", "<11>"},
      {"nested through default in reading section",
       "v = %(w)s\nw = dflt\n[a]\nw = mine\np = %(v)s\n", "a.p", "mine"},
      {"case-insensitive name", "[a]\nHost = h\nu = %(HOST)s\n", "a.u", "h"},
      {"unknown key kept", "[a]\nu = %(nope)s\n", "a.u", "%(nope)s"},
      {"other section not visible", "[b]\nk = v\n[a]\nu = %(k)s\n", "a.u", "%(k)s"},
      {"malformed kept", "[a]\nk = v\nu = 100% %(k) %(k %(k)x %(\n", "a.u",
       "100% %(k) %(k %(k)x %("},
      {"reference then malformed", "[a]\nk = v\nu = %(k)s%(k\n", "a.u", "v%(k"},
  };
  for (const RefCase& c : cases) {
    // Labels any failure with the case name, since every case runs in the same loop.
    SCOPED_TRACE(c.name);
    Settings s = MustParse(c.text);
    EXPECT_EQ(s[c.setting], c.want);
  }
}

TEST(ParseIniTest, ReportsReferenceCycles) {
  // The message lists the settings from the first one back to itself. A self-reference gives a
  // two-step path, and the third case shows a cycle passing through default and back into a.
  EXPECT_EQ(ParseError("[a]\nx = %(y)s\ny = %(x)s\n"), "reference cycle: a.x -> a.y -> a.x");
  EXPECT_EQ(ParseError("[a]\nx = <%(x)s>\n"), "reference cycle: a.x -> a.x");
  EXPECT_EQ(ParseError("d = %(k)s\n[a]\nk = %(d)s\n"), "reference cycle: a.k -> default.d -> a.k");
}

// Builds a section where each key refers to the next and the last holds "end". Chain(3) gives k0 =
// %(k1)s, k1 = %(k2)s, k2 = end, so resolving k0 follows length - 1 references; length must be at
// least 1.
std::string Chain(size_t length) {
  std::string text = "[a]\n";
  for (size_t i = 0; i + 1 < length; ++i) {
    text += "k" + std::to_string(i) + " = %(k" + std::to_string(i + 1) + ")s\n";
  }
  return text + "k" + std::to_string(length - 1) + " = end\n";
}

TEST(ParseIniTest, LimitsReferenceDepth) {
  // A chain of exactly kMaxReferenceDepth keys resolves fully, while one more key passes the limit
  // and the error says so.
  Settings s = MustParse(Chain(kMaxReferenceDepth));
  EXPECT_EQ(s["a.k0"], "end");
  EXPECT_NE(ParseError(Chain(kMaxReferenceDepth + 1)).find("references nested deeper than"),
            std::string::npos);
}

TEST(ParseIniTest, LimitsValueGrowthThroughReferences) {
  // Each key doubles the previous one: 2^20 copies of "x" unless the size limit stops it.
  std::string text = "[a]\nk0 = x\n";
  for (int i = 1; i <= 20; ++i) {
    text += "k" + std::to_string(i) + " = %(k" + std::to_string(i - 1) + ")s%(k" +
            std::to_string(i - 1) + ")s\n";
  }
  // Only the wording of the error is checked, not the limit value or which key reached it.
  EXPECT_NE(ParseError(text).find("bytes through references"), std::string::npos);
}

TEST(CleanDirTest, RemovesTrailingAndRedundantSeparators) {
  // Trailing and doubled separators and "." parts are dropped and a lone root slash is kept; an
  // empty or "./" input becomes ".".
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/velmar/marlo3/vaultkeeper/", "/opt/velmar/marlo3/vaultkeeper"},
      {"/opt/velmar/marlo3/vaultkeeper", "/opt/velmar/marlo3/vaultkeeper"},
      {"/opt//velmar/./x//", "/opt/velmar/x"},
      {"/", "/"},
      {"", "."},
      {"rel/dir/", "rel/dir"},
      {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanDir(in), want) << in;
}

TEST(FindConfigFileTest, TriesTheNamesInOrder) {
  // All thirteen names are created at once and then removed one at a time after each lookup, so
  // each pass shows the current first name wins over every later one. Once all are gone, the error
  // quotes the base name and the directory.
  static constexpr std::array<const char*, 13> kOrder{
      "config.json",  "config.toml", "config.yaml", "config.yml",    "config.properties",
      "config.props", "config.prop", "config.hcl",  "config.tfvars", "config.dotenv",
      "config.env",   "config.ini",  "config"};
  TempDir dir;
  for (const char* name : kOrder) dir.Write(name, "");
  for (const char* name : kOrder) {
    std::string path;
    ASSERT_EQ(FindConfigFile(dir.path(), &path), "");
    EXPECT_EQ(path, dir.path() + "/" + name);
    std::filesystem::remove(path);
  }
  std::string path;
  EXPECT_EQ(FindConfigFile(dir.path(), &path),
            "configuration \"config\" not found in directory \"" + dir.path() + "\"");
}

TEST(FindConfigFileTest, SkipsDirectoriesAndIgnoresOtherNames) {
  TempDir dir;
  // A directory named config.json is passed over, and names that differ in case or extension do
  // not count, so the first lookup fails until config.yaml exists.
  std::filesystem::create_directory(dir.path() + "/config.json");
  dir.Write("Config.ini", "");
  dir.Write("config.cfg", "");
  dir.Write("vaultkeeper.ini", "");
  std::string path;
  EXPECT_NE(FindConfigFile(dir.path(), &path), "");
  dir.Write("config.yaml", "");
  ASSERT_EQ(FindConfigFile(dir.path(), &path), "");
  EXPECT_EQ(path, dir.path() + "/config.yaml");
}

TEST(ReadIniFileTest, ErrorsNameThePath) {
  TempDir dir;
  Settings s;
  const std::string missing = dir.path() + "/config.ini";
  // rfind at position 0 checks only that the message starts with the prefix, since the system
  // error text after the colon varies. Passing the directory itself gives "cannot read" rather
  // than "cannot open", and parse errors are prefixed with the path.
  EXPECT_EQ(ReadIniFile(missing, &s).rfind("cannot open " + missing + ": ", 0), 0u);
  EXPECT_EQ(ReadIniFile(dir.path(), &s).rfind("cannot read " + dir.path() + ": ", 0), 0u);
  const std::string bad = dir.Write("config", "[a]\nnot a pair\n");
  EXPECT_EQ(ReadIniFile(bad, &s), bad + ": line 2: invalid INI syntax");
}

TEST(ApplyEnvOverrideTest, OverridesOnlyPresentSettingsWithNonEmptyVariables) {
  // Each variable is named by its setting in upper case and replaces only a setting already
  // present. VKTEST.USER has no matching setting and adds nothing, the empty VKTEST.HOST leaves
  // "h" in place, and the override "%(port)s" is stored literally without substitution.
  ScopedEnv set("VKTEST.PORT", "5673");
  ScopedEnv empty("VKTEST.HOST", "");
  ScopedEnv absent("VKTEST.USER", "someone");
  ScopedEnv literal("VKTEST.URL", "%(port)s");
  Settings s = {{"vktest.port", "5672"}, {"vktest.host", "h"}, {"vktest.url", "u"}};
  ApplyEnvOverride(&s);
  const Settings want = {{"vktest.port", "5673"}, {"vktest.host", "h"}, {"vktest.url", "%(port)s"}};
  EXPECT_EQ(s, want);
}

}  // namespace
}  // namespace vk::config
