/*
 * Formats the logger's lines and writes them to standard error. Each line is first built with a
 * blank placeholder where the time stamp goes. StampLine fills that placeholder in last, and the
 * whole line then leaves in one write. Console field values escape control characters, while JSON
 * text goes through JsonLogEscape. Each thread keeps the formatted date and time of the last whole
 * second it stamped, so the calendar breakdown runs again only when that second or the stamp form
 * changes.
 */
#include "bridge/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <string_view>

#include "platform/terminal.h"
#include "platform/thread.h"

namespace kavo_nox {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kColourReset[] = "\x1b[0m";
constexpr int64_t kTicksPerSecond = 10000000;  // 100-nanosecond ticks
constexpr int64_t kTicksPerMillisecond = 10000;
constexpr size_t kTimestampBufferSize = 32;

// The three renderings of one level: a console tag padded to five characters, the bare word used
// in JSON, and a terminal colour sequence, which is empty for none.
struct LevelStyle {
  const char* console_tag;  // five characters wide
  const char* json_word;
  const char* colour;
};

// A value outside the enum falls through the switch to the question-mark style, whose empty colour
// also keeps BuildConsoleLine from colouring it.
LevelStyle StyleOf(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return {"ERROR", "ERROR", "\x1b[31m"};
    case LogLevel::Warn:
      return {"WARN ", "WARN", "\x1b[33m"};
    case LogLevel::Info:
      return {"INFO ", "INFO", "\x1b[32m"};
    case LogLevel::Debug:
      return {"DEBUG", "DEBUG", "\x1b[36m"};
    case LogLevel::Trace:
      return {"TRACE", "TRACE", "\x1b[2m"};
  }
  return {"?????", "?????", ""};
}

// Matching is exact and case-sensitive, so "INFO" or "info " is rejected; on a miss `level` is
// left untouched and false is returned.
bool ParseLevel(std::string_view text, LogLevel& level) {
  static constexpr std::pair<std::string_view, LogLevel> kNames[] = {
      {"error", LogLevel::Error}, {"warn", LogLevel::Warn},   {"info", LogLevel::Info},
      {"debug", LogLevel::Debug}, {"trace", LogLevel::Trace},
  };
  for (const auto& [name, value] : kNames) {
    if (text == name) {
      level = value;
      return true;
    }
  }
  return false;
}

// Writes two lower-case hex digits, high nibble first: 0x1B gives "1b".
void AppendHexByte(std::string& out, unsigned char byte) {
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0xF];
}

// Console field values come from outside (SQL texts, callers' names). Control characters are
// written as escapes so that a value can neither start a forged line nor reach the terminal
// as an escape sequence: \t \n \r, and \xNN for the other C0 bytes, DEL and the two-byte UTF-8
// forms of the C1 controls (U+0080..U+009F). Every other byte, quotes, blanks and backslashes
// included, is written as it is.
void AppendConsoleValue(std::string& out, const std::string& value) {
  // An index loop, because the C1 case consumes two bytes and moves i past the second one.
  for (size_t i = 0; i < value.size(); ++i) {
    const auto byte = static_cast<unsigned char>(value[i]);
    if (byte == '\t') {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      AppendHexByte(out, byte);
    } else if (byte == 0xC2 && i + 1 < value.size() &&
               static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(value[i + 1]) <= 0x9F) {
      // Only the pair is escaped: bytes C2 85 become the text \xc2\x85, while a lone 0xC2, or one
      // followed by a byte outside 0x80..0x9F, falls to the last branch and is copied.
      out += "\\xc2\\x";
      AppendHexByte(out, static_cast<unsigned char>(value[++i]));
    } else {
      out += static_cast<char>(byte);
    }
  }
}

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  JsonLogEscape(out, text);
  out += '"';
}

// "YYYY-MM-DD HH:MM:SS.mmm" in local time, "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
constexpr size_t kLocalStampWidth = 23;
constexpr size_t kUtcStampWidth = 24;
constexpr size_t kStampBufferSize = 2 * kTimestampBufferSize;
constexpr int64_t kLastMillisecond = 999;

// Placeholder and stamp width: 24 for UTC, which has the trailing Z, and 23 for local time.
size_t StampWidth(bool utc) { return utc ? kUtcStampWidth : kLocalStampWidth; }

// The system clock in 100-nanosecond ticks since 1970, split into whole seconds and the
// milliseconds within the second (0 to 999).
struct ClockReading {
  int64_t seconds;
  int64_t milliseconds;
};

ClockReading ReadClock() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Example: 1.2345 s after the epoch is 1234500000 ns, which gives 12345000 ticks, 1 second, and
  // 12345000 / 10000 - 1000 = 234 ms. Division truncates toward zero, so -1.5 s gives seconds -1
  // and milliseconds -500.
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  const int64_t seconds = ticks / kTicksPerSecond;
  return {seconds, ticks / kTicksPerMillisecond - seconds * 1000};
}

// The date and time of a whole second, broken down in UTC or in local time.
std::string DateTimeText(int64_t seconds, bool utc) {
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (utc) {
    gmtime_r(&whole, &parts);
  } else {
    localtime_r(&whole, &parts);
  }
  char date_time[kTimestampBufferSize];
  // strftime returns 0 when the buffer is too small, which yields an empty text; the 19 characters
  // of a four-digit year fit in 32 bytes.
  const size_t size = std::strftime(date_time, sizeof date_time,
                                    utc ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(date_time, size);
}

// Writes date_time, ".", the milliseconds (0 to 999) in three digits and, in UTC, "Z" into
// `out` (of kStampBufferSize bytes); returns the length written.
size_t FormatStamp(const std::string& date_time, int64_t milliseconds, bool utc, char* out) {
  if (milliseconds < 0 || milliseconds > kLastMillisecond) {  // a clock before 1970
    const int written = std::snprintf(out, kStampBufferSize, "%s.%03lld%s", date_time.c_str(),
                                      static_cast<long long>(milliseconds), utc ? "Z" : "");
    // snprintf returns the length it wanted, so the result is clamped to the buffer minus its
    // terminator, and a negative return becomes 0.
    return std::min(static_cast<size_t>(std::max(written, 0)), kStampBufferSize - 1);
  }
  // The fast path copies at most 31 bytes, then adds the point, three digits and an optional Z, so
  // it writes at most 36 of the 64 bytes. For example, 7 ms gives 007.
  size_t size = std::min(date_time.size(), kTimestampBufferSize - 1);
  std::memcpy(out, date_time.data(), size);
  out[size++] = '.';
  out[size++] = static_cast<char>('0' + milliseconds / 100);
  out[size++] = static_cast<char>('0' + milliseconds / 10 % 10);
  out[size++] = static_cast<char>('0' + milliseconds % 10);
  if (utc) out[size++] = 'Z';
  return size;
}

// The date and time of the whole second this thread last stamped a line in, so that the
// calendar breakdown runs once a second rather than once a line.
struct SecondText {
  // The minimum value never equals a real second, so the first line on each thread always formats
  // its date and time.
  int64_t second = std::numeric_limits<int64_t>::min();
  bool utc = false;
  std::string text;
};
// The cache is per thread, so it needs no lock, even on the unlocked regular-file path of Log.
thread_local SecondText t_last_second;

// Puts the time now into the stamp placeholder at `stamp_at`.
void StampLine(std::string& line, size_t stamp_at, bool utc) {
  const ClockReading now = ReadClock();
  SecondText& last = t_last_second;
  // The form is part of the key, because WriteConsoleLine and WriteJsonLine on one thread can
  // alternate between local and UTC within the same second.
  if (now.seconds != last.second || utc != last.utc) {
    last.second = now.seconds;
    last.utc = utc;
    last.text = DateTimeText(now.seconds, utc);
  }
  char stamp[kStampBufferSize];
  const size_t stamp_size = FormatStamp(last.text, now.milliseconds, utc, stamp);
  // The placeholder width is replaced by stamp_size bytes; on the usual path the two are equal,
  // for example 23 for a local stamp.
  line.replace(stamp_at, StampWidth(utc), stamp, stamp_size);
}

bool StandardErrorIsRegularFile() {
  struct stat info {};
  return fstat(STDERR_FILENO, &info) == 0 && S_ISREG(info.st_mode);
}

// One write(2) of the whole line, bypassing stdio and its lock. Only a failing file (full,
// over its size limit) writes less; the rest is then tried once more and errors are ignored.
void WriteToStandardError(const std::string& line) {
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  // A write returning 0 or an error is not retried; only a short positive write gets one more
  // attempt for the remainder.
  if (written > 0 && static_cast<size_t>(written) < line.size()) {
    [[maybe_unused]] const ssize_t rest =
        ::write(STDERR_FILENO, line.data() + written, line.size() - static_cast<size_t>(written));
  }
}

}  // namespace

LogField LogField::FromInt(std::string key, int64_t number) {
  return LogField(std::move(key), std::to_string(number), false);
}

Logger& Logger::Instance() {
  static Logger logger;
  return logger;
}

void Logger::ConfigureFromEnv() {
  std::lock_guard<std::mutex> lock(mutex);
  if (const char* text = std::getenv("KAVO_NOX_LOG_LEVEL")) {
    LogLevel parsed;
    if (ParseLevel(text, parsed)) level.store(static_cast<int32_t>(parsed));
  }
  file_output = StandardErrorIsRegularFile();
  const char* format = std::getenv("KAVO_NOX_LOG_FORMAT");
  // Only the exact text json selects JSON lines; any other value, or none, keeps console lines.
  json = format != nullptr && std::string_view(format) == "json";
  // Returning here means KAVO_NOX_LOG_COLOR and NO_COLOR are never read for JSON output.
  if (json) {
    colour = false;
    return;
  }
  const char* choice = std::getenv("KAVO_NOX_LOG_COLOR");
  const std::string_view colour_choice = choice != nullptr ? choice : "";
  if (colour_choice == "always") {
    colour = true;
  } else if (colour_choice == "never") {
    colour = false;
  } else {
    colour = std::getenv("NO_COLOR") == nullptr &&
             platform::IsTerminal(platform::StandardStream::kError);
  }
}

void Logger::Log(LogLevel line_level, const char* component, const std::string& message,
                 std::span<const LogField> fields) {
  // Higher numbers are less severe: with the default Info (2), a Debug (3) line is dropped before
  // any text is built.
  if (static_cast<int32_t>(line_level) > level.load(std::memory_order_relaxed)) return;
  // Building runs outside any lock, so threads format lines in parallel; only the stamp and the
  // write are ordered. JSON lines get UTC stamps and console lines local ones.
  UnstampedLine built = json ? BuildJsonLine(line_level, component, message, fields)
                             : BuildConsoleLine(line_level, component, message, fields);
  if (file_output) {
    StampLine(built.line, built.stamp_at, json);
    WriteToStandardError(built.line);
    return;
  }
  // The lock is deferred so that platform::LockSpinningFirst takes the mutex. Stamping inside the
  // lock makes the stamps follow the order in which lines reach standard error.
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  platform::LockSpinningFirst(lock);
  StampLine(built.line, built.stamp_at, json);
  std::fwrite(built.line.data(), 1, built.line.size(), stderr);
  std::fflush(stderr);
}

std::string Logger::WriteConsoleLine(LogLevel line_level, const char* component,
                                     const std::string& message,
                                     std::span<const LogField> fields) const {
  // Shares the builder and the stamping with Log, but returns the text without writing or locking;
  // the stamp is always the local form, whatever the json setting.
  UnstampedLine built = BuildConsoleLine(line_level, component, message, fields);
  StampLine(built.line, built.stamp_at, false);
  return std::move(built.line);
}

std::string Logger::WriteJsonLine(LogLevel line_level, const char* component,
                                  const std::string& message,
                                  std::span<const LogField> fields) const {
  UnstampedLine built = BuildJsonLine(line_level, component, message, fields);
  StampLine(built.line, built.stamp_at, true);
  return std::move(built.line);
}

Logger::UnstampedLine Logger::BuildConsoleLine(LogLevel line_level, const char* component,
                                               const std::string& message,
                                               std::span<const LogField> fields) const {
  const LevelStyle style = StyleOf(line_level);
  UnstampedLine built;
  std::string& line = built.line;
  // stamp_at stays 0: the line opens with a placeholder of local-stamp width, followed by the
  // space before the tag.
  line.assign(StampWidth(false), ' ');
  line += ' ';
  // The colour wraps only the tag and is then reset, so the component, message and fields are
  // never coloured.
  if (colour && style.colour[0] != '\0') {
    line += style.colour;
    line += style.console_tag;
    line += kColourReset;
  } else {
    line += style.console_tag;
  }
  line += " [";
  line += component != nullptr ? component : "?";
  line += "] ";
  line += message;
  for (const LogField& field : fields) {
    line += ' ';
    line += field.key;
    line += '=';
    if (field.quoted) line += '"';
    // Quotes are added only for text fields, while numbers and booleans appear bare, e.g.
    // rows_affected=12 beside target="T1".
    AppendConsoleValue(line, field.value);
    if (field.quoted) line += '"';
  }
  line += '\n';
  return built;
}

Logger::UnstampedLine Logger::BuildJsonLine(LogLevel line_level, const char* component,
                                            const std::string& message,
                                            std::span<const LogField> fields) const {
  UnstampedLine built;
  std::string& line = built.line;
  line = "{\"ts\":\"";
  // Recorded after the opening text, so the 24-space placeholder lands inside the ts string.
  built.stamp_at = line.size();
  line.append(StampWidth(true), ' ');
  line += "\",\"level\":\"";
  line += StyleOf(line_level).json_word;
  line += "\",\"component\":";
  AppendJsonString(line, component != nullptr ? component : "?");
  line += ",\"msg\":";
  AppendJsonString(line, message);
  for (const LogField& field : fields) {
    line += ',';
    AppendJsonString(line, field.key);
    line += ':';
    if (field.quoted) {
      AppendJsonString(line, field.value);
    } else {
      // The value is appended raw, which requires it to be a valid JSON literal already, such as a
      // FromInt number, true or false.
      line += field.value;
    }
  }
  line += "}\n";
  return built;
}

// Formats directly, without the per-thread cache, so t_last_second is left as it was.
std::string FormatLogTimestamp(bool utc) {
  const ClockReading now = ReadClock();
  char stamp[kStampBufferSize];
  const size_t size = FormatStamp(DateTimeText(now.seconds, utc), now.milliseconds, utc, stamp);
  return std::string(stamp, size);
}

void JsonLogEscape(std::string& out, const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          AppendHexByte(out, byte);
        } else {
          out += c;
        }
    }
  }
}

}  // namespace kavo_nox
