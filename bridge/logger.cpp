#include "bridge/logger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "platform/terminal.h"

namespace kavo_nox {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kColourReset[] = "\x1b[0m";
constexpr int64_t kTicksPerSecond = 10000000;  // 100-nanosecond ticks
constexpr int64_t kTicksPerMillisecond = 10000;
constexpr size_t kTimestampBufferSize = 32;

struct LevelStyle {
  const char* console_tag;  // five characters wide
  const char* json_word;
  const char* colour;
};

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
  const char* format = std::getenv("KAVO_NOX_LOG_FORMAT");
  json = format != nullptr && std::string_view(format) == "json";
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
  if (static_cast<int32_t>(line_level) > level.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string line = json ? WriteJsonLine(line_level, component, message, fields)
                                : WriteConsoleLine(line_level, component, message, fields);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string Logger::WriteConsoleLine(LogLevel line_level, const char* component,
                                     const std::string& message,
                                     std::span<const LogField> fields) const {
  const LevelStyle style = StyleOf(line_level);
  std::string line = FormatLogTimestamp(false);
  line += ' ';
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
    AppendConsoleValue(line, field.value);
    if (field.quoted) line += '"';
  }
  line += '\n';
  return line;
}

std::string Logger::WriteJsonLine(LogLevel line_level, const char* component,
                                  const std::string& message,
                                  std::span<const LogField> fields) const {
  std::string line = "{\"ts\":\"";
  line += FormatLogTimestamp(true);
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
      line += field.value;
    }
  }
  line += "}\n";
  return line;
}

std::string FormatLogTimestamp(bool utc) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() / 100;
  const int64_t seconds = ticks / kTicksPerSecond;
  const int64_t milliseconds = ticks / kTicksPerMillisecond - seconds * 1000;
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (utc) {
    gmtime_r(&whole, &parts);
  } else {
    localtime_r(&whole, &parts);
  }
  char date_time[kTimestampBufferSize];
  std::strftime(date_time, sizeof date_time, utc ? "%Y-%m-%dT%H:%M:%S" : "%Y-%m-%d %H:%M:%S",
                &parts);
  char stamp[2 * kTimestampBufferSize];
  std::snprintf(stamp, sizeof stamp, "%s.%03lld%s", date_time, static_cast<long long>(milliseconds),
                utc ? "Z" : "");
  return stamp;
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
