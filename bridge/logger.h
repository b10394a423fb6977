// The server's one log sink: console lines with a local time stamp and an optional colour tag,
// or one JSON object per line with a UTC time stamp, all on standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <utility>

namespace kavo_nox {

// Lower is more severe. A value outside Error..Trace is printed with the tag "?????".
enum class LogLevel : int32_t { Error = 0, Warn = 1, Info = 2, Debug = 3, Trace = 4 };

// One key/value pair of a line. A quoted field is a text (written inside double quotes); an
// unquoted one is a number or a boolean written as its bare text.
struct LogField {
  LogField(std::string key, std::string value, bool quoted)
      : key(std::move(key)), value(std::move(value)), quoted(quoted) {}

  // An unquoted field holding number in decimal.
  static LogField FromInt(std::string key, int64_t number);

  std::string key;
  std::string value;
  bool quoted;
};

// The process-wide logger. Configured once at start-up, before other threads exist; Log may
// then be called from any thread. Every line is built in memory by its caller's thread, gets its
// time stamp last and goes out with one write, so lines never interleave:
//  - when standard error is a regular file, the write is made without any lock of the logger:
//    the kernel lands each write to a file whole, one after the other (and a lock of our own
//    around it would make the workers sleep and wake one another for every line);
//  - otherwise (terminal, pipe, socket) stamp and write happen under the logger's mutex, followed
//    by a flush, so that long lines stay whole on a pipe and stamps follow the order of the lines.
class Logger {
 public:
  static Logger& Instance();

  // Reads KAVO_NOX_LOG_LEVEL ("error", "warn", "info", "debug", "trace"; anything else keeps
  // the level), KAVO_NOX_LOG_FORMAT ("json" for JSON lines), KAVO_NOX_LOG_COLOR ("always",
  // "never", otherwise automatic: off when NO_COLOR is set, else on when standard error is a
  // terminal). JSON lines are never coloured. Also notes whether standard error is a regular
  // file (see above).
  void ConfigureFromEnv();

  // Writes one line unless level is above the configured one. component may be null ("?").
  // Never fails towards the caller; write errors are ignored.
  void Log(LogLevel level, const char* component, const std::string& message,
           std::span<const LogField> fields = {});
  void Log(LogLevel level, const char* component, const std::string& message,
           std::initializer_list<LogField> fields) {
    Log(level, component, message, std::span<const LogField>(fields.begin(), fields.size()));
  }

  // The complete console or JSON line for the given parts, time stamped now, line feed
  // included. Takes no lock.
  std::string WriteConsoleLine(LogLevel level, const char* component, const std::string& message,
                               std::span<const LogField> fields) const;
  std::string WriteJsonLine(LogLevel level, const char* component, const std::string& message,
                            std::span<const LogField> fields) const;

 private:
  Logger() = default;

  // A line without its time stamp: `line` holds a placeholder as wide as a stamp of the line's
  // form (local or UTC) at `stamp_at`.
  struct UnstampedLine {
    std::string line;
    size_t stamp_at = 0;
  };
  UnstampedLine BuildConsoleLine(LogLevel level, const char* component, const std::string& message,
                                 std::span<const LogField> fields) const;
  UnstampedLine BuildJsonLine(LogLevel level, const char* component, const std::string& message,
                              std::span<const LogField> fields) const;

  std::mutex mutex;
  std::atomic<int32_t> level{static_cast<int32_t>(LogLevel::Info)};
  bool json = false;
  bool colour = false;
  bool file_output = false;  // standard error is a regular file
};

// The time now: "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, or "YYYY-MM-DD HH:MM:SS.mmm" in local time.
std::string FormatLogTimestamp(bool utc);

// Appends text to out escaped for a JSON string body: \t \n \r \" \\, other bytes below 0x20
// as \u00xx (lower-case hex); every other byte unchanged.
void JsonLogEscape(std::string& out, const std::string& text);

}  // namespace kavo_nox
