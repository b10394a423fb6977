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
// then be called from any thread. Every line is built in memory and written with one write
// and a flush under the logger's mutex, so lines never interleave.
class Logger {
 public:
  static Logger& Instance();

  // Reads KAVO_NOX_LOG_LEVEL ("error", "warn", "info", "debug", "trace"; anything else keeps
  // the level), KAVO_NOX_LOG_FORMAT ("json" for JSON lines), KAVO_NOX_LOG_COLOR ("always",
  // "never", otherwise automatic: off when NO_COLOR is set, else on when standard error is a
  // terminal). JSON lines are never coloured.
  void ConfigureFromEnv();

  // Writes one line unless level is above the configured one. component may be null ("?").
  // Never fails towards the caller; write errors are ignored.
  void Log(LogLevel level, const char* component, const std::string& message,
           std::span<const LogField> fields = {});
  void Log(LogLevel level, const char* component, const std::string& message,
           std::initializer_list<LogField> fields) {
    Log(level, component, message, std::span<const LogField>(fields.begin(), fields.size()));
  }

  // The complete console or JSON line for the given parts, line feed included. Called by Log
  // with the mutex held.
  std::string WriteConsoleLine(LogLevel level, const char* component, const std::string& message,
                               std::span<const LogField> fields) const;
  std::string WriteJsonLine(LogLevel level, const char* component, const std::string& message,
                            std::span<const LogField> fields) const;

 private:
  Logger() = default;

  std::mutex mutex;
  std::atomic<int32_t> level{static_cast<int32_t>(LogLevel::Info)};
  bool json = false;
  bool colour = false;
};

// The time now: "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC, or "YYYY-MM-DD HH:MM:SS.mmm" in local time.
std::string FormatLogTimestamp(bool utc);

// Appends text to out escaped for a JSON string body: \t \n \r \" \\, other bytes below 0x20
// as \u00xx (lower-case hex); every other byte unchanged.
void JsonLogEscape(std::string& out, const std::string& text);

}  // namespace kavo_nox
