/*
 * Tests ParseCommandLine and UsageText. Parse puts a program name in front of the given arguments
 * and runs the parser, and ParseWarnings captures what the parser writes to standard error. The
 * cases fix how an option takes its value (inline after "=" or from the next argument), which
 * options are switches, which occurrence wins when an option repeats, and how each unknown
 * argument is reported.
 */
#include "bridge/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/server.h"

namespace kavo_nox {
namespace {

CliOptions Parse(std::vector<const char*> args) {
  // The program name goes first, so the given arguments start at argv[1].
  args.insert(args.begin(), "kavo_nox_server");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// Runs the parser and returns what it wrote to standard error (its warnings).
std::string ParseWarnings(std::vector<const char*> args) {
  testing::internal::CaptureStderr();
  Parse(std::move(args));
  return testing::internal::GetCapturedStderr();
}

TEST(CommandLine, OptionWithoutInlineValueTakesTheNextArgumentWhateverItLooksLike) {
  // "--smoke" becomes the value of --db and does not set the smoke switch.
  CliOptions options = Parse({"--db", "--smoke"});
  ASSERT_TRUE(options.db.has_value());
  EXPECT_EQ(*options.db, "--smoke");
  EXPECT_FALSE(options.smoke);

  options = Parse({"--init-sql", "a=b", "--help"});
  EXPECT_EQ(options.init_sql.value_or("absent"), "a=b");
  EXPECT_TRUE(options.help);
}

TEST(CommandLine, OptionAsLastArgumentIsPresentAndEmpty) {
  // An option that takes a value, given with nothing after it, is present with an empty value
  // rather than absent.
  const CliOptions options = Parse({"--db"});
  ASSERT_TRUE(options.db.has_value());
  EXPECT_EQ(*options.db, "");
}

TEST(CommandLine, InlineValuesKeepFurtherEqualSignsAndMayBeEmpty) {
  // Only the first "=" splits the name from the value.
  CliOptions options = Parse({"--init-sql=SELECT 1=1"});
  EXPECT_EQ(options.init_sql.value_or("absent"), "SELECT 1=1");

  options = Parse({"--quack="});
  EXPECT_TRUE(options.quack);
  ASSERT_TRUE(options.quack_listen.has_value());
  EXPECT_EQ(*options.quack_listen, "");
}

TEST(CommandLine, QuackNeverTakesTheNextArgument) {
  CliOptions options;
  const std::string warnings = [&] {
    testing::internal::CaptureStderr();
    // --quack takes no separate value: the next argument is warned about as unknown, and only the
    // "--quack=" form sets quack_listen.
    options = Parse({"--quack", "quack:0.0.0.0:9494"});
    return testing::internal::GetCapturedStderr();
  }();
  EXPECT_TRUE(options.quack);
  EXPECT_FALSE(options.quack_listen.has_value());
  EXPECT_THAT(warnings, testing::HasSubstr("ignoring unknown argument"));
  EXPECT_THAT(warnings, testing::HasSubstr("arg=\"quack:0.0.0.0:9494\""));
}

TEST(CommandLine, QuackListenAndTokenSwitchQuackOn) {
  // Giving a listen address or a token turns quack on without --quack.
  EXPECT_TRUE(Parse({"--quack-listen", "quack:localhost"}).quack);
  const CliOptions options = Parse({"--quack-token=secret"});
  EXPECT_TRUE(options.quack);
  EXPECT_EQ(options.quack_token.value_or("absent"), "secret");
}

TEST(CommandLine, SwitchesIgnoreInlineValues) {
  // An inline value after a switch is ignored, so even "no", "0" and "false" turn the switch on.
  const CliOptions options = Parse({"--help=no", "--smoke=0", "--no-telemetry=false"});
  EXPECT_TRUE(options.help);
  EXPECT_TRUE(options.smoke);
  EXPECT_TRUE(options.no_telemetry);
}

TEST(CommandLine, LaterOptionWins) {
  const CliOptions options = Parse({"--db=a", "--db-path=b"});
  // --db-path sets the same option as --db, and the later of the two wins.
  EXPECT_EQ(options.db.value_or("absent"), "b");
}

TEST(CommandLine, UnknownArgumentsAreWarnedAboutOneByOneAndSkipped) {
  // Names are case-sensitive, need two dashes and must match in full. Each unknown argument gives
  // exactly one warning line quoting it.
  for (const char* argument : {"--QUACK", "-help", "word", "--db-pat=x"}) {
    SCOPED_TRACE(argument);
    const std::string warnings = ParseWarnings({argument});
    EXPECT_THAT(warnings, testing::HasSubstr("ignoring unknown argument"));
    EXPECT_THAT(warnings, testing::HasSubstr(std::string("arg=\"") + argument + "\""));
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1);
  }
}

TEST(CommandLine, NothingGivenLeavesEverythingAbsent) {
  const CliOptions options = Parse({});
  EXPECT_FALSE(options.quack || options.help || options.smoke || options.no_telemetry);
  EXPECT_FALSE(options.db || options.init_sql || options.init_file || options.quack_listen ||
               options.quack_token);
}

TEST(UsageText, HasFiftyLinesEndingWithTheRepositoryLine) {
  const std::string& text = UsageText();
  // The usage text has exactly 50 line feeds, starts with the title line followed by a blank line,
  // and ends with the line for bugs and feedback.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 50);
  EXPECT_EQ(text.rfind("kavo-nox \xE2\x80\x94 ABAP RFC -> DuckDB bridge server\n\n", 0), 0u);
  EXPECT_THAT(text, testing::HasSubstr("\n  -h, --help               Show this help and exit.\n"));
  EXPECT_THAT(text, testing::MatchesRegex("(.|\n)*\nBugs, feedback and stars: [^\n]+\n"));
}

TEST(UsageText, DocumentsTheExitCodeThatAsksForARestart) {
  // The code in the text is built from kExitDatabaseFailed, so a change to the constant must be
  // matched by the usage text.
  EXPECT_THAT(UsageText(), testing::HasSubstr("\n  " + std::to_string(kExitDatabaseFailed) +
                                              " DuckDB failed the database while serving"));
}

}  // namespace
}  // namespace kavo_nox
