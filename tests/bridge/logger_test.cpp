/*
 * Tests the Logger through its environment variables for level, format, colour and NO_COLOR: the
 * console and JSON line shapes, colour tags, level filtering, escaping of field values, whole
 * lines from many threads, and timestamps taken when each line is written. Configure sets or
 * unsets the variables and then calls ConfigureFromEnv, since the logger reads them only there.
 * Output is caught by redirecting file descriptor 2, into a temporary file or into a pipe drained
 * by a reader thread, so writes that bypass stdio are caught too.
 */
#include "bridge/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kavo_nox {
namespace {

// Runs body with standard error redirected to a temporary file; returns what was written.
std::string CaptureStderr(const std::function<void()>& body) {
  char path[] = "/tmp/kavo_logger_XXXXXX";
  const int file = mkstemp(path);
  // Flushing before the redirect keeps earlier buffered output out of the file, and flushing after
  // the body pushes its output into it.
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  body();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

void Configure(const char* level, const char* format, const char* colour,
               const char* no_colour = nullptr) {
  auto set = [](const char* name, const char* value) {
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  set("KAVO_NOX_LOG_LEVEL", level);
  set("KAVO_NOX_LOG_FORMAT", format);
  set("KAVO_NOX_LOG_COLOR", colour);
  set("NO_COLOR", no_colour);
  Logger::Instance().ConfigureFromEnv();
}

std::string LogOne(LogLevel level, const char* component, const std::string& message,
                   std::initializer_list<LogField> fields) {
  return CaptureStderr([&] { Logger::Instance().Log(level, component, message, fields); });
}

// The local stamp is date, space, time with milliseconds; the UTC stamp uses "T" and ends in "Z".
constexpr char kLocalStamp[] = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})";
constexpr char kUtcStamp[] = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";

TEST(Logger, WritesConsoleLinesWithStampTagComponentAndFields) {
  Configure("info", nullptr, "never");
  const std::string line = LogOne(LogLevel::Info, "server", "listening (Ctrl-C to stop)",
                                  {LogField("program_id", "KAVO NOX", true),
                                   LogField::FromInt("regs", -5), LogField("ok", "true", false)});
  // The level is padded to five characters and followed by a space, hence two spaces after INFO;
  // quoted fields get double quotes and integers do not.
  EXPECT_TRUE(std::regex_match(
      line, std::regex(std::string(kLocalStamp) +
                       R"( INFO  \[server\] listening \(Ctrl-C to stop\) program_id="KAVO NOX")"
                       R"( regs=-5 ok=true\n)")))
      << line;
}

TEST(Logger, WritesJsonLinesWithFixedKeysFirstAndTypedFieldValues) {
  Configure("info", "json", "always");
  const std::string line =
      LogOne(LogLevel::Warn, nullptr, "a\nb",
             {LogField("sql", "say \"hi\"\t\x01", true), LogField::FromInt("n", 42),
              LogField("msg", "again", true), LogField("ok", "false", false)});
  EXPECT_TRUE(std::regex_match(
      line, std::regex(std::string(R"(\{"ts":")") + kUtcStamp +
                       R"(","level":"WARN","component":"\?","msg":"a\\nb","sql":"say \\"hi\\"\\t)"
                       R"(\\u0001","n":42,"msg":"again","ok":false\}\n)")))
      << line;
}

TEST(Logger, EndsTheLineRightAfterTheMessageWithoutFields) {
  Configure("info", nullptr, "never");
  const std::string console = LogOne(LogLevel::Error, nullptr, "fatal", {});
  // With no fields the line ends right after the message, with no trailing space.
  EXPECT_TRUE(
      std::regex_match(console, std::regex(std::string(kLocalStamp) + R"( ERROR \[\?\] fatal\n)")))
      << console;
  Configure("info", "json", nullptr);
  const std::string json = LogOne(LogLevel::Error, "rfc", "fatal", {});
  EXPECT_TRUE(std::regex_match(
      json, std::regex(std::string(R"(\{"ts":")") + kUtcStamp +
                       R"(","level":"ERROR","component":"rfc","msg":"fatal"\}\n)")))
      << json;
}

TEST(Logger, ColoursTheConsoleTagOnlyWhenAsked) {
  struct Case {
    const char* format;
    const char* colour;
    LogLevel level;
    std::string expected_tag;
  };
  const std::vector<Case> cases = {
      {nullptr, "always", LogLevel::Error, "\x1b[31mERROR\x1b[0m ["},
      {nullptr, "always", LogLevel::Warn, "\x1b[33mWARN \x1b[0m ["},
      {nullptr, "always", LogLevel::Info, "\x1b[32mINFO \x1b[0m ["},
      {nullptr, "never", LogLevel::Info, " INFO  ["},
      {nullptr, "auto", LogLevel::Info, " INFO  ["},  // standard error is a file here
      {nullptr, "always", static_cast<LogLevel>(-1), " ????? ["},
  };
  for (const Case& c : cases) {
    Configure("trace", c.format, c.colour);
    const std::string line = LogOne(c.level, "x", "m", {});
    EXPECT_NE(line.find(c.expected_tag), std::string::npos) << c.colour << ": " << line;
    // A plain tag expected means no escape byte may appear anywhere in the line.
    if (c.expected_tag[0] == ' ') {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    }
  }
  Configure("info", "json", "always");
  // JSON lines never carry colour, even with colour set to always.
  EXPECT_EQ(LogOne(LogLevel::Info, "x", "m", {}).find('\x1b'), std::string::npos);
  // The check is made with NO_COLOR present but empty.
  Configure("info", nullptr, nullptr, "");
  EXPECT_EQ(LogOne(LogLevel::Info, "x", "m", {}).find('\x1b'), std::string::npos);
}

TEST(Logger, FiltersByTheConfiguredLevel) {
  struct Case {
    const char* value;
    bool info_written;
    bool debug_written;
  };
  const std::vector<Case> cases = {
      {"warn", false, false}, {"WARN", false, false},  // an unknown value keeps the level
      {"trace", true, true},  {"warning", true, true}, {"info", true, false},
      {"", true, false},      {"error", false, false},
  };
  for (const Case& c : cases) {
    Configure(c.value, nullptr, "never");
    EXPECT_EQ(!LogOne(LogLevel::Info, "x", "m", {}).empty(), c.info_written) << c.value;
    EXPECT_EQ(!LogOne(LogLevel::Debug, "x", "m", {}).empty(), c.debug_written) << c.value;
    // Errors get through at every level tried.
    EXPECT_FALSE(LogOne(LogLevel::Error, "x", "m", {}).empty()) << c.value;
  }
  Configure("info", nullptr, "never");
}

// Field values come from outside: a line feed or an escape sequence in one must not start a
// forged line or reach the terminal. The message itself is the program's own text.
TEST(Logger, EscapesControlCharactersInConsoleFieldValues) {
  Configure("info", nullptr, "never");
  const std::string line = LogOne(
      LogLevel::Info, "rfc", "Z_DUCKDB_QUERY",
      {LogField("sql", "x\n2026-01-01 00:00:00.000 ERROR [server] forged\x1b[2J\r\t\x7f", true),
       LogField("caller", "C:\\dir \"q\" \xc2\x9b\xc3\xa9", true)});
  // The only line feed left is the one ending the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  EXPECT_NE(
      line.find("sql=\"x\\n2026-01-01 00:00:00.000 ERROR [server] forged\\x1b[2J\\r\\t\\x7f\""),
      std::string::npos)
      << line;
  // Backslashes and quotes in a console field stay as they are; only control bytes are escaped,
  // here the first two-byte sequence byte by byte while the next two-byte character passes
  // unchanged.
  EXPECT_NE(line.find("caller=\"C:\\dir \"q\" \\xc2\\x9b\xc3\xa9\""), std::string::npos) << line;
  const std::string two_lines = LogOne(LogLevel::Info, "rfc", "a\nb", {});
  // A line feed in the message itself is not escaped, so it yields two lines.
  EXPECT_EQ(std::count(two_lines.begin(), two_lines.end(), '\n'), 2) << two_lines;
}

// Runs body with standard error going into a pipe that a second thread drains; returns what
// was written.
std::string CapturePipedStderr(const std::function<void()>& body) {
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  std::string text;
  // The reader drains the pipe while the body writes, so a writer never blocks on a full pipe.
  std::thread reader([&] {
    char buffer[1 << 16];
    ssize_t got;
    while ((got = read(ends[0], buffer, sizeof buffer)) > 0) text.append(buffer, got);
  });
  std::fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  // After this the redirected descriptor 2 holds the only write end, so restoring it lets the
  // reader see end of file.
  close(ends[1]);
  body();
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);  // closes the last write end: the reader sees the end
  close(saved);
  reader.join();
  close(ends[0]);
  return text;
}

// Lines longer than a pipe writes in one piece (PIPE_BUF, 4096 bytes on Linux), from several
// threads at once, into a file (written without the logger's lock) and into a pipe (under it,
// where the stamps also follow the order of the lines).
TEST(Logger, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  // 6000 bytes is well above the 4096 a pipe writes in one piece, so an unlocked writer could be
  // split.
  constexpr size_t kMessageSize = 6000;
  const auto log_from_threads = [] {
    Configure("info", "json", nullptr);  // sees where standard error goes now
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          Logger::Instance().Log(LogLevel::Info, "server",
                                 std::string(kMessageSize, static_cast<char>('a' + t)),
                                 {LogField::FromInt("i", i)});
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  // The message must be one letter repeated throughout, via the back-reference, so a line mixing
  // two threads' text fails the match.
  const std::regex shape(std::string(R"(\{"ts":")") + kUtcStamp +
                         R"(","level":"INFO","component":"server","msg":"([a-d])\1{)" +
                         std::to_string(kMessageSize - 1) + R"(}","i":\d+\})");
  for (const bool piped : {false, true}) {
    const std::string text =
        piped ? CapturePipedStderr(log_from_threads) : CaptureStderr(log_from_threads);
    std::istringstream lines(text);
    std::string line;
    std::string previous_stamp;
    int count = 0;
    while (std::getline(lines, line)) {
      ++count;
      ASSERT_TRUE(std::regex_match(line, shape)) << (piped ? "pipe: " : "file: ") << line;
      // The stamp starts after the 7 characters of {"ts":" and is 24 characters wide in UTC form.
      const std::string stamp = line.substr(7, 24);  // fixed width: compared as text
      if (piped) {
        EXPECT_GE(stamp, previous_stamp) << "stamps out of order at line " << count;
      }
      previous_stamp = stamp;
    }
    // 4 threads of 100 lines each must give exactly 400 whole lines.
    EXPECT_EQ(count, kThreads * kLines) << (piped ? "pipe" : "file");
  }
  Configure("info", nullptr, "never");
}

// A line's stamp is the time it was written, also once the clock has passed into a new second.
TEST(Logger, StampsEachLineWithTheTimeItIsWritten) {
  for (const bool utc : {false, true}) {
    Configure("info", utc ? "json" : nullptr, "never");
    const size_t stamp_at = utc ? 7 : 0;
    const size_t stamp_width = utc ? 24 : 23;
    for (int round = 0; round < 2; ++round) {
      const std::string before = FormatLogTimestamp(utc);
      const std::string line = LogOne(LogLevel::Info, "x", "m", {});
      const std::string after = FormatLogTimestamp(utc);
      ASSERT_GT(line.size(), stamp_at + stamp_width) << line;
      const std::string stamp = line.substr(stamp_at, stamp_width);
      // The stamp must lie between the times read just before and just after, compared as text.
      EXPECT_LE(before, stamp) << line;
      EXPECT_LE(stamp, after) << line;
      // Into the next second before the second round.
      constexpr size_t kWholeSecondWidth = 19;
      // Waits until the whole-seconds part, the first 19 characters, changes, so the second round
      // is written in a new second and would catch a stamp whose seconds were kept from earlier.
      while (FormatLogTimestamp(utc).compare(0, kWholeSecondWidth, before, 0, kWholeSecondWidth) ==
             0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  Configure("info", nullptr, "never");
}

TEST(FormatLogTimestamp, GivesLocalAndUtcForms) {
  EXPECT_TRUE(std::regex_match(FormatLogTimestamp(false), std::regex(kLocalStamp)));
  EXPECT_TRUE(std::regex_match(FormatLogTimestamp(true), std::regex(kUtcStamp)));
}

TEST(JsonLogEscape, EscapesQuotesBackslashesAndControlBytesOnly) {
  std::string out = "prefix:";
  // The explicit length of 13 keeps the NUL byte in the input.
  JsonLogEscape(out, std::string("\t\n\r\"\\\x08\x0c\x1f\x00/\x7f\xc3\xa9", 13));
  EXPECT_EQ(out, "prefix:\\t\\n\\r\\\"\\\\\\u0008\\u000c\\u001f\\u0000/\x7f\xc3\xa9");
}

}  // namespace
}  // namespace kavo_nox
