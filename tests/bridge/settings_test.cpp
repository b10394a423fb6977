/*
 * Tests how ResolveSettings builds BridgeSettings from command-line options, KAVO_NOX_ environment
 * variables and built-in defaults, and how it fills init_sql from an init file or from inline SQL.
 * A field set in CliOptions wins over the environment even when it is the empty string. An empty
 * environment value counts as unset, and anything left unset takes its default. The fixtures unset
 * every variable in kVariables before and after each test, so no value leaks from the invoking
 * shell or from one test into the next. When the init file cannot be read, ResolveSettings returns
 * no value and logs the path.
 */
#include "bridge/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace kavo_nox {
namespace {

const char* const kVariables[] = {"KAVO_NOX_PROGRAM_ID",   "KAVO_NOX_GWHOST",
                                  "KAVO_NOX_GWSERV",       "KAVO_NOX_QUACK",
                                  "KAVO_NOX_QUACK_LISTEN", "KAVO_NOX_QUACK_TOKEN",
                                  "KAVO_NOX_DB_PATH"};

class SettingsTest : public testing::Test {
 protected:
  // Clearing here as well as in TearDown also removes values inherited from the shell that
  // launched the test binary.
  void SetUp() override {
    for (const char* name : kVariables) unsetenv(name);
  }
  void TearDown() override {
    for (const char* name : kVariables) unsetenv(name);
  }
};

TEST_F(SettingsTest, DefaultsApplyWhenNothingIsGiven) {
  const BridgeSettings settings = ResolveSettings(CliOptions{}).value();
  EXPECT_EQ(settings.program_id, "KAVO_NOX");
  EXPECT_EQ(settings.gwhost, "localhost");
  EXPECT_EQ(settings.gwserv, "3300");
  EXPECT_FALSE(settings.quack);
  EXPECT_EQ(settings.quack_listen, "quack:localhost");
  EXPECT_EQ(settings.quack_token, "");
  EXPECT_EQ(settings.db_path, "kavo-nox.duckdb");
  EXPECT_EQ(settings.init_sql, "");
}

TEST_F(SettingsTest, EmptyEnvironmentValuesCountAsUnset) {
  setenv("KAVO_NOX_PROGRAM_ID", "", 1);
  setenv("KAVO_NOX_DB_PATH", "", 1);
  const BridgeSettings settings = ResolveSettings(CliOptions{}).value();
  EXPECT_EQ(settings.program_id, "KAVO_NOX");
  EXPECT_EQ(settings.db_path, "kavo-nox.duckdb");
}

TEST_F(SettingsTest, FlagsWinOverTheEnvironmentEvenWhenEmpty) {
  setenv("KAVO_NOX_DB_PATH", "env.duckdb", 1);
  setenv("KAVO_NOX_QUACK_LISTEN", "quack:env", 1);
  CliOptions options;
  // Assigning the empty string marks the flag as given, and that is enough to beat
  // KAVO_NOX_DB_PATH.
  options.db = "";
  options.quack_listen = "quack:flag";
  const BridgeSettings settings = ResolveSettings(options).value();
  EXPECT_EQ(settings.db_path, "");  // an empty path from a flag: in memory
  EXPECT_EQ(settings.quack_listen, "quack:flag");
}

// ":memory:" from either the flag or the environment becomes an empty db_path. The comparison is
// exact, so ":MEMORY:" is kept as an ordinary file name.
TEST_F(SettingsTest, MemoryPathIsExactAndCaseSensitive) {
  CliOptions options;
  options.db = ":memory:";
  EXPECT_EQ(ResolveSettings(options).value().db_path, "");
  setenv("KAVO_NOX_DB_PATH", ":memory:", 1);
  EXPECT_EQ(ResolveSettings(CliOptions{}).value().db_path, "");
  setenv("KAVO_NOX_DB_PATH", ":MEMORY:", 1);
  EXPECT_EQ(ResolveSettings(CliOptions{}).value().db_path, ":MEMORY:");
}

// Only 1, true, yes and on are truthy, in any letter case. Short forms, other digits, leading
// blanks and the empty value are all false. Each row checks both EnvTruthy itself and the quack
// field that ResolveSettings derives from the same variable.
TEST_F(SettingsTest, EnvTruthyAcceptsOnlyTheFourWordsInAnyCase) {
  const struct {
    const char* value;
    bool truthy;
  } cases[] = {{"Yes", true}, {"ON", true},  {"1", true},        {"TRUE", true},
               {"y", false},  {"2", false},  {"enabled", false}, {" 1", false},
               {"", false},   {"0", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("KAVO_NOX_QUACK", c.value, 1);
    EXPECT_EQ(EnvTruthy("KAVO_NOX_QUACK"), c.truthy);
    EXPECT_EQ(ResolveSettings(CliOptions{}).value().quack, c.truthy);
  }
}

// A flag can only switch quack on. A false value in the environment does not switch it back off.
TEST_F(SettingsTest, EnvironmentCannotSwitchOffQuackGivenByFlag) {
  setenv("KAVO_NOX_QUACK", "0", 1);
  CliOptions options;
  options.quack = true;
  EXPECT_TRUE(ResolveSettings(options).value().quack);
}

// Adds a scratch directory for init files on top of the cleared environment. The process id in its
// name keeps concurrent runs of the binary apart.
class InitFileTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("kavo-settings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  // Removes the directory before the base TearDown, which undoes SetUp in reverse order.
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    SettingsTest::TearDown();
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // Binary mode makes the file hold exactly the given bytes, including each \r, which the
    // carriage-return test compares against.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

// When both are given, the file's bytes become init_sql unchanged, with CRLF kept, and the inline
// SQL is dropped.
TEST_F(InitFileTest, FileContentWinsOverInitSqlAndKeepsCarriageReturns) {
  CliOptions options;
  options.init_file = Write("boot.sql", "SELECT 1;\r\nSELECT 2;\r\n");
  options.init_sql = "SELECT 3";
  EXPECT_EQ(ResolveSettings(options).value().init_sql, "SELECT 1;\r\nSELECT 2;\r\n");
}

TEST_F(InitFileTest, InitSqlIsUsedWithoutAFile) {
  CliOptions options;
  options.init_sql = "SELECT 3";
  EXPECT_EQ(ResolveSettings(options).value().init_sql, "SELECT 3");
}

TEST_F(InitFileTest, UnreadableFilesFailWithTheCannotReadLine) {
  const std::string directory = dir_.string();
  // The three paths are a file that does not exist, a directory, and the empty string. For each
  // one, resolution must fail even though init_sql is set, and the log must quote the path.
  for (const std::string& path : {(dir_ / "missing.sql").string(), directory, std::string()}) {
    SCOPED_TRACE(path);
    CliOptions options;
    options.init_file = path;
    options.init_sql = "SELECT 3";
    testing::internal::CaptureStderr();
    // Capture ends before the expectations run, so the logged text is checked here rather than
    // printed.
    const bool resolved = ResolveSettings(options).has_value();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(resolved);
    EXPECT_THAT(log, testing::HasSubstr("cannot read --init-file"));
    EXPECT_THAT(log, testing::HasSubstr("path=\"" + path + "\""));
  }
}

}  // namespace
}  // namespace kavo_nox
